# Reads a device layout file (devroot create --layout) and prints it as shell
# words for devroot to evaluate:
#   layout_part INDEX NAME KIND SIZE ERASE PAGE BAD IMAGE TREE MOUNT_POINT MOUNT_TYPE
#   layout_nv FILE KEY VALUE
# or a single "layout_error MESSAGE" naming the field. Sizes come out in bytes,
# BAD as "3,7". Files are checked by devroot, which knows the layout's folder.

def fail($field; $why): error("\($field): \($why)");

def units: {"K": 1024, "M": 1048576, "G": 1073741824};

# A size: a whole number of bytes, or a string such as "512K", "8M", "1G".
def size_of($f):
  if type == "number" then
    if . == floor and . >= 0 then . else fail($f; "not a whole number of bytes: \(.)") end
  elif type == "string" then
    ((capture("^(?<n>[0-9]+)(?<u>[KMG])$") | (.n | tonumber) * units[.u])
     // fail($f; "not a size: \(tojson) (a number of bytes, or a string with a K, M or G suffix)"))
  else fail($f; "not a size: \(tojson) (a number of bytes, or a string such as \"512K\")") end;

def whole($f):
  if type == "number" and . == floor and . >= 0 then . else fail($f; "not a whole number: \(tojson)") end;

def text($f): if type == "string" then . else fail($f; "not a string: \(tojson)") end;

def power_of_two: . as $n | any(range(0; 53); pow(2; .) == $n);

def fields_of($kind):
  ["name", "kind", "size", "bad", "margin"] +
  {"mtd": ["erase", "page", "image"], "fs": ["erase", "page", "tree", "mount_point", "mount_type"],
   "kftl": ["image"], "mtdblock": ["image"]}[$kind];

def all_fields: ["name", "kind", "size", "bad", "margin", "erase", "page", "image", "tree", "mount_point", "mount_type"];

def partition($i):
  "partitions[\($i)]" as $p
  | if type != "object" then fail($p; "not an object: \(tojson)") else . end
  | (if has("name") then .name | text("\($p).name") else fail("\($p).name"; "missing") end) as $name
  | if ($name | utf8bytelength) < 1 or ($name | utf8bytelength) > 31 then
      fail("\($p).name"; "\($name | tojson) is not 1 to 31 characters")
    elif ($name | test("[,\n\r\"]")) then
      fail("\($p).name"; "\($name | tojson) holds a comma, a line break or a quote")
    else . end
  | (if has("kind") then .kind | text("\($p).kind") else fail("\($p).kind"; "missing") end) as $kind
  | if (["mtd", "kftl", "mtdblock", "fs"] | index([$kind])) == null then
      fail("\($p).kind"; "unknown kind \($kind | tojson) (mtd, kftl, mtdblock or fs)")
    else . end
  | if $kind == "fs" and ($name | test("/") or . == "." or . == "..") then
      fail("\($p).name"; "\($name | tojson) cannot name a file system's tree")
    else . end
  | ([keys[] | select(. as $k | fields_of($kind) | index([$k]) == null)] | first) as $extra
  | if $extra == null then .
    elif (all_fields | index([$extra])) != null then fail("\($p).\($extra)"; "does not apply to a \($kind) partition")
    else fail("\($p).\($extra)"; "unknown field") end
  | (.page // 2048 | size_of("\($p).page")) as $page
  | if ($page | power_of_two) then . else fail("\($p).page"; "\($page) is not a power of two") end
  | (.erase // 131072 | size_of("\($p).erase")) as $erase
  | if $erase > 0 and $erase % $page == 0 then .
    else fail("\($p).erase"; "\($erase) is not a whole number of pages (\($page) bytes)") end
  | (if has("size") then .size | size_of("\($p).size") else fail("\($p).size"; "missing") end) as $size
  | if $size == 0 then fail("\($p).size"; "0: a partition holds at least one erase block")
    elif $size % $erase != 0 then fail("\($p).size"; "\($size) is not a whole number of erase blocks (\($erase) bytes)")
    elif $size > 4294967295 then fail("\($p).size"; "\($size) is more than 4G, which /proc/mtd cannot show")
    else . end
  | ($size / $erase) as $blocks
  | (.bad // [] | if type == "array" then . else fail("\($p).bad"; "not a list of block numbers: \(tojson)") end
     | [to_entries[] | .key as $k | .value | whole("\($p).bad[\($k)]")
        | if . < $blocks then . else fail("\($p).bad[\($k)]"; "block \(.) is past the end (the partition has \($blocks) blocks)") end])
    as $bad
  | (.margin // 0 | whole("\($p).margin")) as $margin
  | (.image // "" | text("\($p).image")) as $image
  | (.tree // "" | text("\($p).tree")) as $tree
  | (.mount_point // "" | text("\($p).mount_point")) as $mount_point
  | if $mount_point != "" and ($mount_point | test("^/[^\\s]*$") | not) then
      fail("\($p).mount_point"; "\($mount_point | tojson) is not an absolute path without blanks")
    else . end
  | (.mount_type // "" | text("\($p).mount_type")) as $mount_type
  | if $mount_type != "" and ($mount_type | test("^[^\\s]+$") | not) then
      fail("\($p).mount_type"; "\($mount_type | tojson) is not a file-system type")
    else . end
  | {index: $i, name: $name, kind: $kind, size: $size, erase: $erase, page: $page, bad: $bad,
     image: $image, tree: $tree, mount_point: $mount_point, mount_type: $mount_type};

def settings:
  if type != "object" then fail("nv"; "not an object: \(tojson)") else . end
  | [to_entries[] | .key as $file
     | if ($file | test("^[^/\n:]+$")) and $file != "." and $file != ".." then . else
         fail("nv.\($file)"; "not a settings file name") end
     | .value | if type == "object" then . else fail("nv.\($file)"; "not an object: \(tojson)") end
     | to_entries[] | .key as $key
     | if ($key | test("^[^=\n]+$")) then . else fail("nv.\($file).\($key)"; "not a setting name") end
     | .value | text("nv.\($file).\($key)")
     | if test("\n") then fail("nv.\($file).\($key)"; "holds a line break") else . end
     | {file: $file, key: $key, value: .}];

def layout:
  if type != "object" then fail("layout"; "not an object") else . end
  | ([keys[] | select(. != "partitions" and . != "nv")] | first) as $extra
  | if $extra != null then fail($extra; "unknown field") else . end
  | if has("partitions") | not then fail("partitions"; "missing") else . end
  | if (.partitions | type) != "array" then fail("partitions"; "not a list: \(.partitions | tojson)")
    elif (.partitions | length) == 0 then fail("partitions"; "empty")
    else . end
  | [.partitions | to_entries[] | .key as $i | .value | partition($i)] as $parts
  | (reduce $parts[] as $q ({};
       if has($q.name) then fail("partitions[\($q.index)].name";
                                 "duplicate name \($q.name | tojson) (also partitions[\(.[$q.name])])")
       else .[$q.name] = $q.index end)) as $_
  | {partitions: $parts, nv: (.nv // {} | settings)};

(try layout catch {error: .}) as $l
| if $l.error != null then @sh "layout_error \($l.error | tostring)"
  else
    ($l.partitions[] | @sh "layout_part \(.index) \(.name) \(.kind) \(.size) \(.erase) \(.page) \(.bad | map(tostring) | join(",")) \(.image) \(.tree) \(.mount_point) \(.mount_type)"),
    ($l.nv[] | @sh "layout_nv \(.file) \(.key) \(.value)")
  end
