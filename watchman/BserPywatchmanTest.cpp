// pywatchman's own BSER module is the judge of our encoding: its C
// extension and its pure-Python decoder read what we write, and what it
// writes back from that we read as the same values.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testsupport/ChildProcess.h"
#include "testsupport/ScratchTree.h"
#include "watchman/BserCodec.h"
#include "watchman/JsonCodec.h"

namespace watchman {
namespace {

// Debian's python3-pywatchman installs for the system's interpreter.
const char kPython[] = "/usr/bin/python3";

// For each N.vV.bser: decodes it with both of pywatchman's decoders, which
// must agree, writes the value's repr to N.vV.repr and pywatchman's own
// encoding of it, in the same version, to N.vV.back. Exit code 77 when
// pywatchman is missing.
const char kScript[] = R"(
import os, sys
try:
    from pywatchman import bser, pybser
except ImportError:
    sys.exit(77)
directory = sys.argv[1]
for name in sorted(os.listdir(directory)):
    if not name.endswith('.bser'):
        continue
    version = int(name.split('.')[1][1:])
    with open(os.path.join(directory, name), 'rb') as f:
        data = f.read()
    native = bser.loads(data)
    pure = pybser.loads(data)
    if native != pure:
        print('%s: the decoders disagree: %r / %r' % (name, native, pure))
        sys.exit(1)
    if bser.pdu_len(data) != len(data):
        print('%s: pdu_len %d of %d bytes' % (name, bser.pdu_len(data), len(data)))
        sys.exit(1)
    stem = os.path.join(directory, name[:-5])
    with open(stem + '.repr', 'w') as f:
        f.write(repr(native))
    with open(stem + '.back', 'wb') as f:
        f.write(bser.dumps(native, version=version))
)";

// A file that cannot be opened reads as an empty string, so output the script never wrote reaches
// the checks below as empty content.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// Holds both string kinds: version and clock are text, the file names are byte strings. Version 2
// keeps them apart ('4.9.0' against b'a.txt' in the expected repr), while version 1 gives the b''
// form for both.
PduValue query_result() {
  PduValue result = PduValue::Object();
  result.SetField("version", PduValue::String("4.9.0"));
  PduValue& files = result.SetField("files", PduValue::Array());
  // The first mtime lies beyond 2^53 and would change if it passed through a double; the second is
  // negative.
  const struct {
    const char* name;
    int64 size;
    int64 mtime;
  } rows[] = {{"a.txt", 6, 1799029486053758912}, {"sub/caf\xc3\xa9", 0, -1}};
  for (const auto& row : rows) {
    PduValue& file = files.AddItem(PduValue::Object());
    file.SetField("name", PduValue::ByteString(row.name));
    file.SetField("size", PduValue::Integer(row.size));
    file.SetField("mtime_ns", PduValue::Integer(row.mtime));
  }
  result.SetField("is_fresh_instance", PduValue::Bool(true));
  result.SetField("clock", PduValue::String("c:1:2"));
  return result;
}

// All PDUs are written first, then one Python process handles the whole directory, then its output
// is checked. The index in a file name ties it to its entry in cases.
TEST(BserPywatchmanTest, PywatchmanReadsOursAndWeReadItsOwn) {
  // v1 and v2 are the reprs expected for the two PDU versions. Null leaves out the comparison with
  // a literal; the round trip is still checked.
  struct Case {
    PduValue value;
    bool templates;
    const char* v1;
    const char* v2;
  };
  // -129 is one below the 8-bit range, 1099511627776 is 2^40 and needs more than 32 bits, and the
  // last integer is the smallest 64-bit one.
  PduValue scalars;
  ASSERT_EQ(JsonCodec::Decode("[null,true,false,1.5,-129,1099511627776,"
                              "-9223372036854775808,\"\",\"caf\\u00e9\"]",
                              &scalars, nullptr),
            B_OK);
  // Neither the length 40000 nor the integer 70000 fits in a signed 16-bit integer, so both need a
  // wider encoding.
  PduValue wide = PduValue::Array();
  wide.AddItem(PduValue::String(std::string(40000, 'w')));
  wide.AddItem(PduValue::Integer(70000));
  const std::string longWord = "'" + std::string(40000, 'w') + "'";
  const std::string longBytes = "b" + longWord;
  // The first two entries are one value with and without templates. The entry at index 3 is picked
  // out by number below, so reordering the table means changing that check too.
  const Case cases[] = {
      {query_result(), true,
       "{'version': b'4.9.0', 'files': [{'name': b'a.txt', 'size': 6, "
       "'mtime_ns': 1799029486053758912}, {'name': b'sub/caf\\xc3\\xa9', "
       "'size': 0, 'mtime_ns': -1}], 'is_fresh_instance': True, "
       "'clock': b'c:1:2'}",
       "{'version': '4.9.0', 'files': [{'name': b'a.txt', 'size': 6, "
       "'mtime_ns': 1799029486053758912}, {'name': b'sub/caf\\xc3\\xa9', "
       "'size': 0, 'mtime_ns': -1}], 'is_fresh_instance': True, "
       "'clock': 'c:1:2'}"},
      {query_result(), false, nullptr, nullptr},
      {scalars, false,
       "[None, True, False, 1.5, -129, 1099511627776, -9223372036854775808, "
       "b'', b'caf\\xc3\\xa9']",
       "[None, True, False, 1.5, -129, 1099511627776, -9223372036854775808, "
       "'', 'caf\xc3\xa9']"},
      {wide, false, nullptr, nullptr},
  };

  testsupport::ScratchTree tree;
  ASSERT_TRUE(tree.IsValid());
  for (size_t i = 0; i < std::size(cases); i++) {
    for (int version : {1, 2}) {
      std::string pdu;
      BserCodec::EncodePdu(cases[i].value, version, 0, &pdu,
                           cases[i].templates);
      tree.MakeFile(std::to_string(i) + ".v" + std::to_string(version) +
                        ".bser",
                    pdu);
    }
  }
  testsupport::ChildProcess python;
  // Output and errors go to "out" in the same directory; the script passes it over because the
  // name lacks the .bser ending.
  ASSERT_TRUE(python.Spawn({kPython, "-c", kScript, tree.Root()}, "/dev/null",
                           tree.Path("out"), tree.Path("out")));
  const int code = python.Wait();
  // 77 comes from the script's failed import; 127, the usual code for a command not found, counts
  // as a missing interpreter.
  if (code == 77 || code == 127)
    GTEST_SKIP() << "pywatchman (python3-pywatchman) is not installed";
  ASSERT_EQ(code, 0) << tree.ReadFile("out");

  for (size_t i = 0; i < std::size(cases); i++) {
    for (int version : {1, 2}) {
      const std::string stem =
          tree.Path(std::to_string(i) + ".v" + std::to_string(version));
      const char* expected = version == 1 ? cases[i].v1 : cases[i].v2;
      if (expected != nullptr) {
        EXPECT_EQ(read_file(stem + ".repr"), expected);
      } else if (i == 3) {
        // The wide value's repr is too long for a literal, so it is put together here, with the b
        // prefix in version 1 only.
        EXPECT_EQ(read_file(stem + ".repr"),
                  "[" + (version == 1 ? longBytes : longWord) + ", 70000]");
      }
      PduValue back;
      std::string error;
      ASSERT_EQ(BserCodec::DecodePdu(read_file(stem + ".back"), &back, &error),
                B_OK)
          << stem << ": " << error;
      // pywatchman writes every string as a byte string.
      EXPECT_EQ(back, cases[i].value.WithByteStrings()) << stem;
    }
  }
}

}  // namespace
}  // namespace watchman
