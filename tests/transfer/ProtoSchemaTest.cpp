// The schema as a peer sees it: field numbers, wire types and scalar
// encodings of every message, checked against protoc's raw decoding of real
// bodies and against hand-made bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "talvorn/transfer/ProtoCommon.h"
#include "talvorn/transfer/ProtoCommonInternal.h"
#include "talvorn/transfer/proto/ciphertext.pb.h"
#include "talvorn/transfer/proto/common.pb.h"
#include "talvorn/transfer/proto/evaluation_key.pb.h"
#include "talvorn/transfer/proto/parameter.pb.h"
#include "talvorn/transfer/proto/plaintext.pb.h"
#include "tests/transfer/ProtoTestUtil.h"

namespace talvorn {
namespace {

using testing::Bytes;
using testing::DecodeRaw;
using testing::Hex;

// Bytes fields begin with 00 or another invalid tag, so that protoc prints
// them as strings rather than guessing a nested message.
const std::string kWords = Bytes("00 01 00 00 02 00 00 00");
const std::string kSeed(32, 'Z');  // 'Z' would announce 90 bytes: not a message

// Builds an NPInfo message. Negative counts are allowed so that their int32 encoding can be seen.
proto::NPInfo Np(int main, int ter, int aux) {
  proto::NPInfo np;
  np.set_num_main(main);
  np.set_num_ter(ter);
  np.set_num_aux(aux);
  return np;
}

// Sets the seed side of the A part's oneof; in protobuf, setting one member of a oneof clears the
// other.
void SetSeed(proto::AxWire& ax, uint32_t backend) {
  ax.mutable_seed()->set_seed(kSeed);
  ax.mutable_seed()->set_backend(backend);
}

// One message: a name for the trace, its serialized bytes, and the raw decoding protoc is expected
// to print for them.
struct Case {
  const char* name;
  std::string encoded;
  const char* decoded;
};

// Each message is built with the generated classes, with scalars mostly set to nonzero values,
// since proto3 omits zero scalars and they would not appear in the decoding.
std::vector<Case> Cases() {
  std::vector<Case> cases;

  // int32 counts: a negative one is sign-extended to 64 bits.
  cases.push_back(
      {"NPInfo", Np(3, -1, 2).SerializeAsString(), "1: 3\n2: 18446744073709551615\n3: 2\n"});
  {
    proto::SeedInfo m;
    m.set_seed(kSeed);
    m.set_backend(3);
    cases.push_back(
        {"SeedInfo", m.SerializeAsString(), "1: \"ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ\"\n2: 3\n"});
  }
  {
    proto::AxWire seed, full;
    SetSeed(seed, 1);
    full.set_full(kWords);
    cases.push_back({"AxWire seed", seed.SerializeAsString(),
                     "1 {\n  1: \"ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ\"\n  2: 1\n}\n"});
    cases.push_back({"AxWire full", full.SerializeAsString(),
                     "2: \"\\000\\001\\000\\000\\002\\000\\000\\000\"\n"});
  }
  {
    proto::Ciphertext m;
    m.set_id(7);
    m.set_log_degree(12);
    m.set_num_slots(2048);
    m.set_current_level(3);
    m.set_scale(1.5);
    m.set_secret_id(-2);  // sint32: zigzag 3
    m.set_format(16);
    *m.mutable_np() = Np(2, 1, 0);
    // Repeated uint32 fields are packed, so field 9 is the bytes 00 01 02. 4095 and 4096 each take
    // two varint bytes, which is why fields 11 and 12 are six bytes long.
    for (uint32_t v : {0u, 1u, 2u}) m.add_limb_indices(v);
    for (uint32_t v : {0u, 0u, 0u}) m.add_coeff_start_indices(v);
    for (uint32_t v : {4095u, 4095u, 4095u}) m.add_coeff_end_indices(v);
    for (uint32_t v : {5u, 4096u, 4096u}) m.add_chunk_sizes(v);
    m.set_bx(kWords);
    // A part as full words: field 14 holds only AxWire's field 2.
    m.mutable_ax()->set_full(Bytes("03 00 00 00"));
    cases.push_back({"Ciphertext", m.SerializeAsString(),
                     "1: 7\n2: 12\n3: 2048\n4: 3\n5: 0x3ff8000000000000\n6: 3\n7: 16\n"
                     "8 {\n  1: 2\n  2: 1\n}\n"
                     "9: \"\\000\\001\\002\"\n10: \"\\000\\000\\000\"\n"
                     "11: \"\\377\\037\\377\\037\\377\\037\"\n12: \"\\005\\200 \\200 \"\n"
                     "13: \"\\000\\001\\000\\000\\002\\000\\000\\000\"\n"
                     "14 {\n  2: \"\\003\\000\\000\\000\"\n}\n"});
  }
  {
    proto::EvkPart m;
    m.set_bx(kWords);
    SetSeed(*m.mutable_ax(), 2);
    cases.push_back(
        {"EvkPart", m.SerializeAsString(),
         "1: \"\\000\\001\\000\\000\\002\\000\\000\\000\"\n"
         "2 {\n  1 {\n    1: \"ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ\"\n    2: 2\n  }\n}\n"});
  }
  {
    proto::EvaluationKey m;
    m.set_id(1);
    m.set_log_degree(12);
    m.set_secret_id(1);
    m.set_index(-22222222);  // sint32: zigzag 44444443
    m.set_format(16);
    *m.mutable_np() = Np(2, 0, 1);
    proto::EvkPart* first = m.add_parts();
    first->set_bx(kWords);
    first->mutable_ax()->set_full(Bytes("03 00 00 00"));
    // The second part sets only a seed with backend 0, so neither its bx nor the backend is
    // written. The decoding shows the seed alone.
    SetSeed(*m.add_parts()->mutable_ax(), 0);
    cases.push_back({"EvaluationKey", m.SerializeAsString(),
                     "1: 1\n2: 12\n3: 2\n4: 44444443\n5: 16\n6 {\n  1: 2\n  3: 1\n}\n"
                     "7 {\n  1: \"\\000\\001\\000\\000\\002\\000\\000\\000\"\n"
                     "  2 {\n    2: \"\\003\\000\\000\\000\"\n  }\n}\n"
                     "7 {\n  2 {\n    1 {\n      1: \"ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ\"\n"
                     "    }\n  }\n}\n"});
  }
  {
    proto::SparseToDenseKey m;
    m.set_id(2);
    m.set_log_degree(13);
    // secret_id 3 decodes as 6, so it is a sint32 in this message too.
    m.set_secret_id(3);
    *m.mutable_np() = Np(1, 1, 1);
    m.set_bx0(kWords);
    // ax_parts carry one seeded and one full A part, and each is its own field-6 entry.
    SetSeed(*m.add_ax_parts(), 1);
    m.add_ax_parts()->set_full(Bytes("03 00 00 00"));
    cases.push_back({"SparseToDenseKey", m.SerializeAsString(),
                     "1: 2\n2: 13\n3: 6\n4 {\n  1: 1\n  2: 1\n  3: 1\n}\n"
                     "5: \"\\000\\001\\000\\000\\002\\000\\000\\000\"\n"
                     "6 {\n  1 {\n    1: \"ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ\"\n    2: 1\n  }\n}\n"
                     "6 {\n  2: \"\\003\\000\\000\\000\"\n}\n"});
  }
  {
    proto::Parameter m;
    m.set_id(0x01020304);
    m.set_log_degree(16);
    m.set_log_default_scale(40);
    m.set_default_encryption_level(5);
    m.set_level_config(Bytes("01 00 02 01"));
    m.set_main_primes(kWords);
    m.set_terminal_primes(Bytes("00 02"));
    m.set_aux_primes(Bytes("00 03"));
    m.set_additional_base_main(1);
    m.set_additional_base_ter(2);
    m.set_default_num_aux(3);
    m.set_max_key_switch_aux(-4);  // sint32: 7
    m.set_level_specific_ks(true);
    m.set_max_log_pq(28311552);
    m.set_dense_hamming_weight(192);  // 384
    m.set_has_level_split(true);
    m.set_sparse_hamming_weight(32);  // 64
    m.set_level_split_first(-1);      // 1
    m.set_level_split_second(7);      // 14
    m.set_ring_type(1);
    cases.push_back({"Parameter", m.SerializeAsString(),
                     "1: 16909060\n2: 16\n3: 40\n4: 5\n5: \"\\001\\000\\002\\001\"\n"
                     "6: \"\\000\\001\\000\\000\\002\\000\\000\\000\"\n7: \"\\000\\002\"\n"
                     "8: \"\\000\\003\"\n9: 1\n10: 2\n11: 3\n12: 7\n13: 1\n14: 28311552\n"
                     "15: 384\n16: 1\n17: 64\n18: 1\n19: 14\n20: 1\n"});
  }
  {
    proto::Plaintext m;
    m.set_id(9);
    m.set_log_degree(13);
    m.set_num_slots(4096);
    m.set_current_level(2);
    m.set_scale(2.0);
    *m.mutable_np() = Np(1, 0, 0);
    m.set_mx(kWords);
    cases.push_back({"Plaintext", m.SerializeAsString(),
                     "1: 9\n2: 13\n3: 4096\n4: 2\n5: 0x4000000000000000\n6 {\n  1: 1\n}\n"
                     "7: \"\\000\\001\\000\\000\\002\\000\\000\\000\"\n"});
  }
  {
    proto::PlainValues m;
    m.set_id(9);
    m.set_current_level(4);
    m.set_num_aux(1);
    m.set_slot_period(8);
    m.add_real(1.5);
    // -0.0 is kept inside a packed list, where elements are never omitted.
    m.add_real(-0.0);
    m.add_imag(2.0);
    cases.push_back(
        {"PlainValues", m.SerializeAsString(),
         "1: 9\n2: 4\n3: 1\n4: 8\n"
         "5: \"\\000\\000\\000\\000\\000\\000\\370?\\000\\000\\000\\000\\000\\000\\000\\200\"\n"
         "6: \"\\000\\000\\000\\000\\000\\000\\000@\"\n"});
  }
  return cases;
}

// Runs protoc's raw decoding over each case; the whole test is skipped when protoc is missing.
TEST(ProtoSchemaTest, ProtocDecodesEveryMessageToItsFieldTable) {
  if (!testing::HaveProtoc()) GTEST_SKIP() << "protoc not installed";
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeRaw(c.encoded), c.decoded);
  }
}

// Bytes checked by hand, with no protoc needed; each tag is the field number << 3 | the wire type.
TEST(ProtoSchemaTest, ScalarEncodings) {
  proto::Ciphertext ct;
  ct.set_secret_id(-1);
  // Tag 0x30 is field 6 as a varint, and -1 zigzags to 1.
  EXPECT_EQ(Hex(ct.SerializeAsString()), "30 01");
  ct.Clear();
  ct.set_scale(1.0);
  // Tag 0x29 is field 5 as a fixed64, followed by 1.0's eight bytes in little-endian order.
  EXPECT_EQ(Hex(ct.SerializeAsString()), "29 00 00 00 00 00 00 F0 3F");
  ct.set_scale(0.0);
  // 0.0 is the proto3 default and is not written at all. -0.0 below is written because its bit
  // pattern is not zero.
  EXPECT_EQ(ct.SerializeAsString(), "");
  ct.set_scale(-0.0);
  EXPECT_EQ(Hex(ct.SerializeAsString()), "29 00 00 00 00 00 00 00 80");
  ct.Clear();
  for (uint32_t v : {0u, 1u, 2u}) ct.add_limb_indices(v);
  // 0x4A is field 9 length-delimited: a packed list of three one-byte varints.
  EXPECT_EQ(Hex(ct.SerializeAsString()), "4A 03 00 01 02");
  ct.Clear();
  *ct.mutable_np() = proto::NPInfo();
  // A sub-message that has been set is written even when empty: tag 0x42 (field 8) with length 0.
  EXPECT_EQ(Hex(ct.SerializeAsString()), "42 00");

  proto::Parameter p;
  p.set_id(1);
  p.set_ring_type(1);
  // Field 20's tag is 160, which needs two varint bytes, A0 01.
  EXPECT_EQ(Hex(p.SerializeAsString()), "08 01 A0 01 01");
  p.Clear();
  p.set_has_level_split(true);
  // Field 16's tag is 128, written 80 01. false is the default, so it is then omitted.
  EXPECT_EQ(Hex(p.SerializeAsString()), "80 01 01");
  p.set_has_level_split(false);
  EXPECT_EQ(p.SerializeAsString(), "");
}

// The oneof keeps a presence that plain scalars lack. Empty full words are still written as 12 00
// and parse back as kFull, while an empty body parses back as no payload.
TEST(ProtoSchemaTest, AxWireOneofPresence) {
  proto::AxWire ax;
  EXPECT_EQ(ax.SerializeAsString(), "");
  EXPECT_EQ(ax.payload_case(), proto::AxWire::PAYLOAD_NOT_SET);
  ax.set_full("");
  EXPECT_EQ(Hex(ax.SerializeAsString()), "12 00");
  proto::AxWire back;
  ASSERT_TRUE(back.ParseFromString(Bytes("12 00")));
  EXPECT_EQ(back.payload_case(), proto::AxWire::kFull);
  EXPECT_EQ(back.full(), "");
  ASSERT_TRUE(back.ParseFromString(""));
  EXPECT_EQ(back.payload_case(), proto::AxWire::PAYLOAD_NOT_SET);
}

TEST(ProtoSchemaTest, PeerWritingUnpackedListsAndFieldsOutOfOrder) {
  // Unpacked limb indices (one tag each), later field first, an unknown field
  // 99 and a repeated singular whose last value wins.
  proto::Ciphertext ct;
  // 98 06 is the tag of field 99 as a varint (99 << 3 = 792), which protobuf keeps as an unknown
  // field. id appears twice, 1 then 5.
  ASSERT_TRUE(ct.ParseFromString(Bytes("48 00 48 01 48 02 10 0C 98 06 07 08 01 08 05")));
  ASSERT_EQ(ct.limb_indices_size(), 3);
  EXPECT_EQ(ct.limb_indices(2), 2u);
  EXPECT_EQ(ct.log_degree(), 12u);
  EXPECT_EQ(ct.id(), 5u);
  // Packed and unpacked mixed read to one list.
  ASSERT_TRUE(ct.ParseFromString(Bytes("4A 02 07 08 48 09")));
  EXPECT_EQ(ct.limb_indices_size(), 3);
  EXPECT_EQ(ct.limb_indices(2), 9u);
}

TEST(ProtoSchemaTest, FullTypeNames) {
  EXPECT_EQ(proto::NPInfo().GetTypeName(), "talvorn.proto.NPInfo");
  EXPECT_EQ(proto::SeedInfo().GetTypeName(), "talvorn.proto.SeedInfo");
  EXPECT_EQ(proto::AxWire().GetTypeName(), "talvorn.proto.AxWire");
  EXPECT_EQ(proto::Ciphertext().GetTypeName(), "talvorn.proto.Ciphertext");
  EXPECT_EQ(proto::EvkPart().GetTypeName(), "talvorn.proto.EvkPart");
  EXPECT_EQ(proto::EvaluationKey().GetTypeName(), "talvorn.proto.EvaluationKey");
  EXPECT_EQ(proto::SparseToDenseKey().GetTypeName(), "talvorn.proto.SparseToDenseKey");
  EXPECT_EQ(proto::Parameter().GetTypeName(), "talvorn.proto.Parameter");
  EXPECT_EQ(proto::Plaintext().GetTypeName(), "talvorn.proto.Plaintext");
  EXPECT_EQ(proto::PlainValues().GetTypeName(), "talvorn.proto.PlainValues");
}

using EmbeddedFields = std::set<std::tuple<std::string, uint32_t, std::string>>;

// (message, field number, type) of every field of the schema files whose
// type is one of their messages, read from the files' text.
EmbeddedFields SchemaEmbeddedFields() {
  // A field as found in the text, before its type is known to name a message.
  struct Field {
    std::string message;
    uint32_t number;
    std::string type;
  };
  // Only a line that starts at column 0 with message opens a message, and only a line starting
  // with } closes it. An indented brace does not close it, so fields inside indented blocks still
  // count for the enclosing message.
  const std::regex message_line(R"(^message (\w+) \{)");
  // A field line is indented, optionally repeated, then has a type, a name, = and a number. Group
  // 1 captures the type and group 2 the number.
  const std::regex field_line(R"(^\s+(?:repeated\s+)?(\w+)\s+\w+\s*=\s*(\d+)\s*;)");
  std::set<std::string> messages;
  std::vector<Field> fields;
  // Every .proto file in the directory is read before filtering, so a field's type may be a
  // message from another file.
  for (const auto& entry : std::filesystem::directory_iterator(TALVORN_PROTO_DIR)) {
    if (entry.path().extension() != ".proto") continue;
    std::ifstream in(entry.path());
    std::string line;
    std::string message;
    std::smatch m;
    while (std::getline(in, line)) {
      if (std::regex_search(line, m, message_line)) {
        message = m[1];
        messages.insert(message);
      } else if (line.starts_with("}")) {
        message.clear();
      } else if (!message.empty() && std::regex_search(line, m, field_line)) {
        fields.push_back({message, static_cast<uint32_t>(std::stoul(m[2])), m[1]});
      }
    }
  }
  EmbeddedFields out;
  for (const Field& f : fields) {
    // Scalar and bytes fields drop out here; only types that name a message seen in the files
    // remain.
    if (messages.count(f.type) != 0) {
      // The names take the package prefix so they match the full type names and the entries of
      // ProtoEmbeddedFields.
      out.emplace("talvorn.proto." + f.message, f.number, "talvorn.proto." + f.type);
    }
  }
  return out;
}

// The receiver checks the lengths inside exactly the schema's
// embedded-message fields before protobuf parses a body; a field added to
// the schema must join that list.
TEST(ProtoSchemaTest, LengthCheckFollowsEveryEmbeddedField) {
  EmbeddedFields checked;
  for (const detail::ProtoEmbeddedField& e : detail::ProtoEmbeddedFields()) {
    checked.emplace(std::string(e.message), e.field, std::string(e.type));
  }
  const EmbeddedFields schema = SchemaEmbeddedFields();
  // An empty set means the files were not found or not parsed. It would also make the comparison
  // below meaningless if the checked list were empty too.
  ASSERT_FALSE(schema.empty());
  // The comparison fails both ways: when a schema field is missing from the checked list, and when
  // a listed field is missing from the schema.
  EXPECT_EQ(checked, schema);
}

}  // namespace
}  // namespace talvorn
