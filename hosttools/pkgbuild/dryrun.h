// A package tried on the host before it ships: every partition of both passes
// that the package carries is brought from the old firmware to the new one as
// the installer would (source digest, payload, patch, target digest, and for a
// file list every line on a copy of the old tree), and the result is held
// against the flash it would be written to. Nothing runs on a device.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hosttools/pkgbuild/inspect.h"

namespace pkgcheck {

struct DryRunOptions {
  std::string package;
  std::string images;  // NAME.img, NAME/ or NAME.tar* per partition
  std::string device;  // a simulated device root
  std::string layout;  // optional
  std::vector<std::string> keys;       // public key files the device holds; else the device root's
  std::optional<std::string> version;  // the device's running version; else the device root's NV setting
};

// A check the device makes of the package as a whole before it writes anything.
struct DeviceCheck {
  std::string name;  // "source version", "work folder room"
  bool holds = false;
  std::string detail;
};

struct PartitionResult {
  std::string pass;  // "recovery" or "system"
  std::string name;
  std::string method;
  bool ok = false;
  std::string detail;  // what held, or which check failed and why
};

struct DryRunReport {
  bool digest_holds = false;
  std::string digest_detail;
  // The device's signature check: not made (no device, or one without keys),
  // or its outcome as the device would log it.
  std::optional<bool> signature_holds;
  std::string signature_detail;
  std::vector<DeviceCheck> device_checks;
  std::vector<PartitionResult> partitions;
  std::vector<std::string> notes;  // what was not checked, and why

  bool ok() const;
};

// Throws PackageError when the package cannot be read at all or the old
// firmware's location or layout is unusable; everything about one partition
// goes into its result.
DryRunReport dry_run(const DryRunOptions &options);

void print_report(const DryRunReport &report, std::FILE *out);

// `fota_pkgbuild dryrun PACKAGE (--images DIR | --device ROOT) [--layout FILE]`:
// 0 every partition would install, 1 something would not, 2 a usage error.
int dryrun_command(const std::vector<std::string> &args);

}  // namespace pkgcheck
