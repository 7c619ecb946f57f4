// Checks a JSON object against its table of known fields: unknown keys, values
// of the wrong type and missing required fields are errors naming the field.
// Shared by the manifest's and the layout's readers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "hosttools/pkgbuild/layout.h"
#include "hosttools/toolcli/tool_cli.h"

namespace pkgbuild::json_fields {

using json = nlohmann::json;

// An empty `where` means the top level and adds no dot: "" and "name" give "name", while "a" and
// "b" give "a.b".
inline std::string join(const std::string &where, const std::string &key) {
  return where.empty() ? key : where + "." + key;
}

// Arrays and objects are named but not printed, since their text could be of any length. Other
// values appear as JSON text, so a string keeps its quotes and 7 can be told from "7".
inline std::string describe(const json &v) {
  if (v.is_string()) return "the string " + v.dump();
  if (v.is_array()) return "an array";
  if (v.is_object()) return "an object";
  return v.dump();
}

inline const char *type_phrase(ValueType type) {
  switch (type) {
    case ValueType::string: return "a string";
    case ValueType::integer: return "a number";
    case ValueType::array: return "an array";
    case ValueType::object: return "an object";
    case ValueType::flag: return "true, false or a string";
    case ValueType::path_or_object: return "a file name or an object";
    case ValueType::size: return "a number of bytes or a string such as \"512K\"";
  }
  return "";
}

// Checks the kind of value only. A negative integer passes here and is refused later by number(),
// while 1.0 fails because the parser stores it as a floating-point value.
inline bool has_type(ValueType type, const json &v) {
  switch (type) {
    case ValueType::string: return v.is_string();
    case ValueType::integer: return v.is_number_integer();
    case ValueType::array: return v.is_array();
    case ValueType::object: return v.is_object();
    case ValueType::flag: return v.is_boolean() || v.is_string();
    case ValueType::path_or_object: return v.is_string() || v.is_object();
    case ValueType::size: return v.is_string() || v.is_number_integer();
  }
  return false;
}

// Error is the exception type of the reader using the checker and must be constructible from a
// string.
template <class Error>
class Checker {
 public:
  // The prefix is put straight before the field name, so it has to bring its own separator.
  Checker(std::string origin, std::string prefix) : origin_(std::move(origin)), prefix_(std::move(prefix)) {}

  [[noreturn]] void fail(const std::string &field, const std::string &what) const {
    throw Error(origin_ + ": " + prefix_ + field + ": " + what);
  }

  // "expected <limits>, got <value>": the limits as the reference states them.
  [[noreturn]] void fail_value(const std::string &field, const FieldRule &rule, const json &v) const {
    fail(field, std::string("expected ") + rule.limits + ", got " + describe(v));
  }

  // A whole number from lo to hi; anything else fails with the field's limits.
  uint64_t number(const std::string &field, const FieldRule &rule, const json &v, uint64_t lo, uint64_t hi) const {
    // The type test must come first: get() would throw the library's own exception on a string and
    // turn -1 into a huge number. Parsed text stores 5 as unsigned, but a value built in code from
    // a signed int is refused even when positive.
    if (!v.is_number_unsigned() || v.get<uint64_t>() < lo || v.get<uint64_t>() > hi) fail_value(field, rule, v);
    return v.get<uint64_t>();
  }

  // Returns a reference into the table, which must therefore outlive its use. A missing name is a
  // mistake in the calling code and not in the input, hence logic_error instead of Error.
  static const FieldRule &rule(std::span<const FieldRule> table, const char *name) {
    for (const FieldRule &f : table)
      if (std::string_view(f.name) == name) return f;
    throw std::logic_error(std::string("no field ") + name);
  }

  // Covers one level only: the contents of nested objects and arrays need their own call with a
  // longer `where`. The first problem found throws.
  void check_object(const json &v, const std::string &where, std::span<const FieldRule> table) const {
    if (!v.is_object()) fail(where, "expected an object, got " + describe(v));
    for (const auto &[key, value] : v.items()) {
      const FieldRule *known = nullptr;
      for (const FieldRule &f : table)
        if (key == f.name) known = &f;
      if (known == nullptr) fail(join(where, key), unknown(key, table));
      if (!has_type(known->type, value))
        fail(join(where, key),
             std::string("expected ") + type_phrase(known->type) + " (" + known->limits + "), got " + describe(value));
    }
    // Comes after the unknown keys, so a misspelled required field is reported with its suggestion
    // and not as missing.
    for (const FieldRule &f : table)
      if (std::string_view(f.required) == "yes" && !v.contains(f.name)) fail(join(where, f.name), "missing");
  }

 private:
  static std::string unknown(const std::string &key, std::span<const FieldRule> table) {
    std::string known;
    std::vector<std::string_view> names;
    for (const FieldRule &f : table) {
      known += (known.empty() ? "" : ", ") + std::string(f.name);
      names.push_back(f.name);
    }
    // An empty result means no suggestion, and the message then ends after the list of known
    // fields.
    const std::string closest = toolcli::nearest(key, names);
    std::string text = "unknown field (known: " + known + ")";
    if (!closest.empty()) text += "; did you mean \"" + closest + "\"?";
    return text;
  }

  std::string origin_, prefix_;
};

}  // namespace pkgbuild::json_fields
