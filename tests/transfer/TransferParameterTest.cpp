// Parameter-set transfer: the envelope's bytes, round trips of the set and
// its level split through both codecs and word types, and the refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "talvorn/transfer/ProtoParameter.h"
#include "talvorn/transfer/Transfer.h"
#include "talvorn/wire/Common.h"
#include "talvorn/wire/Parameter.h"
#include "tests/support/DeathTest.h"
#include "tests/support/ParameterFixtures.h"
#include "tests/support/WordTypes.h"
#include "tests/transfer/TransferTestUtil.h"

namespace talvorn {
namespace {

using testing::kCereal;
using testing::kProto;

// The fixture is empty; it only makes each test run once per word type.
template <typename T>
class TransferParameterTest : public ::testing::Test {};
TYPED_TEST_SUITE(TransferParameterTest, testing::WordTypes);

template <typename T>
using TransferParameterDeathTest = TransferParameterTest<T>;
TYPED_TEST_SUITE(TransferParameterDeathTest, testing::WordTypes);

// A sent parameter set is a 6-byte tag, with the codec in the first byte and zeros in the other
// five for this kind and index 0. It is followed by exactly the body that the codec's own
// serializer writes for ToPayload's record.
TYPED_TEST(TransferParameterTest, EnvelopeIsAZeroIndexTagAndTheCodecsBody) {
  using T = TypeParam;
  const Parameter<T> p = testing::MakeMidParameter<T>();
  const ParameterWire<T> wire = ToPayload(p, true, 2, 1);
  std::stringstream cereal, proto;
  SerializeParameterCereal(cereal, wire);
  SerializeParameterProto(proto, wire);
  EXPECT_EQ(SendParameterCereal(p, true, 2, 1), testing::Bytes({0, 0, 0, 0, 0, 0}) + cereal.str());
  EXPECT_EQ(SendParameterProto(p, true, 2, 1), testing::Bytes({1, 0, 0, 0, 0, 0}) + proto.str());
  EXPECT_EQ(SendParameter(kCereal, p, true, 2, 1), SendParameterCereal(p, true, 2, 1));
  EXPECT_EQ(SendParameter(kProto, p, true, 2, 1), SendParameterProto(p, true, 2, 1));
  // A serializer value of 7 falls to the proto form.
  EXPECT_EQ(SendParameter(static_cast<WireSerializer>(7), p, true, 2, 1),
            SendParameterProto(p, true, 2, 1));
}

TYPED_TEST(TransferParameterTest, RoundTripsTheSetAndItsLevelSplit) {
  using T = TypeParam;
  // The level split as sent: the has flag and the two level numbers.
  struct Split {
    bool has;
    int first, second;
  };
  for (RingType ring : {kStandard, kConjugateInvariant}) {
    for (const auto& args : {testing::MidArgs<T>(ring), testing::RealisticArgs<T>(ring)}) {
      const Parameter<T> p = args.Build();
      // Split{false, 5, 6} checks that the two numbers come back unchanged even when has is false.
      for (const Split split : {Split{false, 0, 0}, Split{true, 2, 1}, Split{false, 5, 6}}) {
        for (int serializer : {0, 1, 7}) {
          SCOPED_TRACE(::testing::Message() << "ring " << ring << " N " << p.degree_ << " split "
                                            << split.has << " serializer " << serializer);
          const std::string sent = SendParameter(static_cast<WireSerializer>(serializer), p,
                                                 split.has, split.first, split.second);
          EXPECT_EQ(static_cast<uint8_t>(sent[0]), serializer == 0 ? 0 : 1);
          // Receiver 0 dispatches on the tag. Receiver 1 is the codec's own receiver, which is the
          // proto one for serializer 7 too.
          for (int receiver = 0; receiver < 2; ++receiver) {
            const ParameterFile<T> file = receiver == 0
                                              ? ReceiveParameter<T>(sent)
                                              : (serializer == 0 ? ReceiveParameterCereal<T>(sent)
                                                                 : ReceiveParameterProto<T>(sent));
            EXPECT_EQ(ParameterSetId(file.parameter), ParameterSetId(p));
            EXPECT_EQ(file.parameter.degree_, p.degree_);
            EXPECT_EQ(file.parameter.GetRingType(), ring);
            EXPECT_EQ(file.parameter.main_primes_, p.main_primes_);
            EXPECT_EQ(file.parameter.terminal_primes_, p.terminal_primes_);
            EXPECT_EQ(file.parameter.aux_primes_, p.aux_primes_);
            EXPECT_EQ(file.has_level_split, split.has);
            EXPECT_EQ(file.level_split_first, split.first);
            EXPECT_EQ(file.level_split_second, split.second);
          }
        }
      }
    }
  }
}

TYPED_TEST(TransferParameterTest, TheTagIndexIsIgnored) {
  using T = TypeParam;
  const Parameter<T> p = testing::MakeMidParameter<T>();
  for (WireSerializer codec : {kCereal, kProto}) {
    std::string sent = SendParameter(codec, p, false, 0, 0);
    // Bytes 2 and 5 lie in the four index bytes after the codec and kind bytes; changing them
    // leaves the received set the same.
    sent[2] = 1;
    sent[5] = static_cast<char>(0xFF);
    EXPECT_EQ(ParameterSetId(ReceiveParameter<T>(sent).parameter), ParameterSetId(p));
  }
}

TYPED_TEST(TransferParameterDeathTest, RefusesOtherCodecsAndKinds) {
  using T = TypeParam;
  const Parameter<T> p = testing::MakeMidParameter<T>();
  const std::string cereal = SendParameterCereal(p, false, 0, 0);
  const std::string proto = SendParameterProto(p, false, 0, 0);
  EXPECT_FAIL(ReceiveParameterCereal<T>(proto), "UnwrapWireTag: serializer doesn't match");
  EXPECT_FAIL(ReceiveParameterProto<T>(cereal), "UnwrapWireTag: serializer doesn't match");
  EXPECT_FAIL(ReceiveParameter<T>(cereal.substr(0, 5)),
              "ParseWireTag: input too short for a wire tag");
  // Every kind from 1 to 5 written into the second byte is refused, by the generic and the proto
  // receiver alike.
  for (int kind = 1; kind <= 5; ++kind) {
    std::string relabelled = proto;
    relabelled[1] = static_cast<char>(kind);
    EXPECT_FAIL(ReceiveParameter<T>(relabelled), "UnwrapWireTag: wire kind doesn't match");
    EXPECT_FAIL(ReceiveParameterProto<T>(relabelled), "UnwrapWireTag: wire kind doesn't match");
  }
  // A truncated proto body fails in its parser and ends through EXPECT_FAIL, unlike a cut cereal
  // key in the multi-ring test, which throws.
  EXPECT_FAIL(ReceiveParameter<T>(proto.substr(0, proto.size() - 1)),
              "DeserializeParameterProto: failed to parse");
}

}  // namespace
}  // namespace talvorn
