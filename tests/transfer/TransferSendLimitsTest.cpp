// The senders refuse, before they write a byte, what their own receivers
// would refuse on the same parameter set: every object at and beyond each
// edge, in both codecs, is either refused with the sender's message or
// received back equal.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "talvorn/transfer/ProtoEvaluationKey.h"
#include "talvorn/transfer/Transfer.h"
#include "talvorn/transfer/TransferSendChecks.h"
#include "talvorn/wire/EvaluationKey.h"
#include "tests/support/DeathTest.h"
#include "tests/support/HostWords.h"
#include "tests/support/WordTypes.h"
#include "tests/transfer/TransferTestUtil.h"

namespace talvorn {
namespace {

using testing::HostWords;
using testing::kCereal;
using testing::kProto;

// One object to send: the send in a codec, what its receiver must give
// back, and the sender's refusal (empty: it is sent).
struct LimitCase {
  std::string name;
  // Produces the whole record for one codec. Its bytes go unchanged to expect_received, so the
  // receiver sees exactly what the sender wrote.
  std::function<std::string(WireSerializer)> send;
  std::function<void(const std::string&)> expect_received;
  // Checked by EXPECT_FAIL against what the send raises. Each case runs in both codecs, so one
  // message has to hold for both.
  std::string refusal;
};

// Words of every limb, distinct and below every prime of the sets here.
template <typename T>
void FillLimitWords(DeviceVector<T>& v, T salt) {
  // The words stay below 100003, e.g. i = 13, salt 0 gives 102947 % 100003 = 2944. Each fill uses
  // its own salt, so one buffer's words differ from another's at the same index.
  for (int i = 0; i < v.size(); ++i) v.data()[i] = static_cast<T>((i * 7919 + salt) % 100003);
}

// The scale of the level whose counts np has, as an encryption there gives
// it; 1 for counts at no level (or at the short base).
template <typename T>
double LimitLevelScale(const Parameter<T>& p, const NPInfo& np) {
  // A negative level means the counts match no level of the set. Such a case gets scale 1, the
  // lowest scale the send range admits.
  const int level = p.NPToLevelNoFail(np);
  return level >= 0 ? p.GetScale(level) : 1.0;
}

template <typename T>
class TransferSendLimitsTest : public ::testing::Test {
 protected:
  // The prime width that every set built through Args uses for this word type.
  static constexpr int kBits = testing::kWidePrimeBits<T>;

  // N = 2^log_degree with `ter` terminal, `main` main and `aux` aux primes,
  // levels (m, all terminal) for m = 0..main, a short base of one terminal
  // prime.
  static testing::ParameterArgs<T> Args(int log_degree, int ter, int main, int aux) {
    return testing::ChainArgs<T>(log_degree, kStandard, kBits, ter, main, aux, 1);
  }

  // The set is owned through a unique_ptr in sets_. Growing the vector moves only the pointers, so
  // the Parameter references that case lambdas capture stay valid until the test ends.
  const Parameter<T>& Keep(const testing::ParameterArgs<T>& args) {
    sets_.push_back(std::make_unique<Parameter<T>>(args.Build()));
    return *sets_.back();
  }

  // Cases are only collected here. They run in the loop at the end of the test, after every set
  // and object exists.
  void Add(LimitCase c) { cases_.push_back(std::move(c)); }

  // A parameter set sent alone, received as the same set.
  void AddParameter(const std::string& name, const testing::ParameterArgs<T>& args,
                    std::string refusal) {
    const Parameter<T>& p = Keep(args);
    Add({"parameter set: " + name,
         [&p](WireSerializer codec) { return SendParameter(codec, p, false, 0, 0); },
         [&p](const std::string& bytes) {
           const ParameterFile<T> file = ReceiveParameter<T>(bytes);
           const Parameter<T>& q = file.parameter;
           // The identifier hashes every setting but the budget; the pools
           // as lists, since it does not see where one ends.
           EXPECT_EQ(ParameterSetId(q), ParameterSetId(p));
           EXPECT_EQ(q.GetMaxLogPQ(q.ResidualSecretId()), p.GetMaxLogPQ(p.ResidualSecretId()));
           EXPECT_TRUE(q.main_primes_ == p.main_primes_ &&
                       q.terminal_primes_ == p.terminal_primes_ && q.aux_primes_ == p.aux_primes_);
         },
         std::move(refusal)});
  }

  // scale 0 stands for the level's scale.
  void AddCiphertext(const std::string& name, const Parameter<T>& p, const NPInfo& np, int degree,
                     SecretId secret, std::string refusal, double scale = 0) {
    // Held by shared_ptr so the send lambda and the receive lambda share one ciphertext after this
    // function returns.
    auto ct = std::make_shared<Ciphertext<T>>(np, false, degree, kStandard);
    ct->SetSecretId(secret);
    // Because 0 selects the level's scale, no case can ask for scale 0 itself. The low
    // out-of-range case uses 0.5 instead.
    ct->SetScale(scale != 0 ? scale : LimitLevelScale(p, np));
    // Salts 1 and 2 give bx_ and ax_ different words at every index.
    FillLimitWords(ct->bx_, T{1});
    FillLimitWords(ct->ax_, T{2});
    Add({"ciphertext: " + name,
         [&p, ct](WireSerializer codec) { return SendCiphertext(codec, p, *ct, false, 9); },
         [&p, ct](const std::string& bytes) {
           testing::ExpectSameCiphertext(*ct, ReceiveCiphertext(p, bytes).ciphertext);
         },
         std::move(refusal)});
  }

  void AddPlaintext(const std::string& name, const Parameter<T>& p, const NPInfo& np, int degree,
                    std::string refusal, double scale = 0) {
    auto pt = std::make_shared<Plaintext<T>>(np, degree, kStandard);
    pt->SetScale(scale != 0 ? scale : LimitLevelScale(p, np));
    FillLimitWords(pt->Buffer(), T{3});
    Add({"plaintext: " + name,
         [&p, pt](WireSerializer codec) { return SendPlaintext(codec, p, *pt, 0, 9); },
         [&p, pt](const std::string& bytes) {
           // Compared field by field: each prime count, the scale, the slot count and every buffer
           // word.
           const Plaintext<T> received = ReceivePlaintext(p, bytes).value;
           EXPECT_EQ(received.GetNP().num_main, pt->GetNP().num_main);
           EXPECT_EQ(received.GetNP().num_ter, pt->GetNP().num_ter);
           EXPECT_EQ(received.GetNP().num_aux, pt->GetNP().num_aux);
           EXPECT_EQ(received.GetScale(), pt->GetScale());
           EXPECT_EQ(received.GetNumSlots(), pt->GetNumSlots());
           EXPECT_TRUE(HostWords(received.Buffer()) == HostWords(pt->Buffer()));
         },
         std::move(refusal)});
  }

  // Plain values received as the record sent, and encoded by the receiver.
  void AddPlainValues(const std::string& name, const Parameter<T>& p, size_t real, size_t imag,
                      int level, int num_aux, std::string refusal) {
    // Made once, when the case is added. It is shared into the receive lambda because the encoding
    // receivers need a context.
    auto context = ClientContext<T>::Create(p);
    const std::vector<double> re(real, 0.25), im(imag, -0.5);
    Add({"plain values: " + name,
         [&p, re, im, level, num_aux](WireSerializer codec) {
           return SendPlainValues(codec, p, re, im, level, num_aux, 0, 9);
         },
         [&p, context, re, im, level, num_aux](const std::string& bytes) {
           // Decodes only the record, without encoding it, so the values and counts can be checked
           // exactly as sent.
           const PlainValuesWire record = ReceivePlainValuesWire(bytes).value;
           EXPECT_EQ(record.real, re);
           EXPECT_EQ(record.imag, im);
           EXPECT_EQ(record.current_level, level);
           EXPECT_EQ(record.num_aux, num_aux);
           // The first byte tags the codec: 0 selects the cereal receiver, any other value the
           // proto one.
           const Plaintext<T> encoded = bytes[0] == 0
                                            ? ReceivePlainValuesCereal(*context, bytes).value
                                            : ReceivePlainValuesProto(*context, bytes).value;
           // The counts the receiver's encoding must have, derived from the sent level and num_aux
           // through the set's own mapping.
           const NPInfo np = p.LevelToNP(level, num_aux);
           EXPECT_EQ(encoded.GetNP().num_main, np.num_main);
           EXPECT_EQ(encoded.GetNP().num_ter, np.num_ter);
           EXPECT_EQ(encoded.GetNP().num_aux, np.num_aux);
         },
         std::move(refusal)});
  }

  static std::shared_ptr<EvaluationKey<T>> Key(const NPInfo& np, int digits, int degree,
                                               SecretId secret) {
    // Each digit n gets salts 2n and 2n + 1 for its two parts, so no two rows of the key share
    // their words.
    auto key = std::make_shared<EvaluationKey<T>>(np, digits, degree, kStandard);
    key->SetSecretId(secret);
    for (int n = 0; n < digits; ++n) {
      FillLimitWords(key->bx_[n], static_cast<T>(2 * n));
      FillLimitWords(key->ax_[n], static_cast<T>(2 * n + 1));
    }
    return key;
  }

  void AddKey(const std::string& name, const Parameter<T>& p, const NPInfo& np, int digits,
              int degree, SecretId secret, std::string refusal) {
    auto key = Key(np, digits, degree, secret);
    Add({"key: " + name,
         [&p, key](WireSerializer codec) { return SendEvaluationKey(codec, p, *key, 5); },
         [&p, key](const std::string& bytes) {
           const ReceivedEvaluationKey<T> received = ReceiveEvaluationKey(p, bytes);
           // The 5 given to SendEvaluationKey comes back as the index's first member, paired with
           // the key's secret.
           EXPECT_EQ(received.index, (EvkIndex{5, key->GetSecretId()}));
           testing::ExpectSameKeyRows(*key, received.key);
         },
         std::move(refusal)});
  }

  // A folded sparse-to-dense key whose row 0 keeps a seed, so that every
  // digit travels as its own A part; received as the record sent.
  void AddSparseToDenseKey(const std::string& name, const Parameter<T>& p, const NPInfo& np,
                           int digits, std::string refusal) {
    // The degree is taken from the set itself, so none of these cases is refused for its degree.
    auto key = Key(np, digits, 1 << p.log_degree_, p.NativeSecretId());
    key->seed_[0] = prng::SeedInfo{};
    Add({"sparse-to-dense key: " + name,
         [&p, key](WireSerializer codec) { return SendSparseToDenseKey(codec, p, *key); },
         [&p, key](const std::string& bytes) {
           const EvaluationKey<T> received = ReceiveSparseToDenseKey(p, bytes);
           EXPECT_EQ(received.GetBeta(), 1);
           EXPECT_TRUE(HostWords(received.bx_[0]) == HostWords(key->bx_[0]));
           // Strips the codec tag so the payload can be decoded directly and compared with the
           // payload the sender forms from the same key.
           std::istringstream body(bytes.substr(kWireTagBytes));
           EXPECT_EQ(bytes[0] == 0 ? DeserializeSparseToDenseKeyCereal<T>(body)
                                   : DeserializeSparseToDenseKeyProto<T>(body),
                     ToSparseToDenseKeyPayload(*key, p));
         },
         std::move(refusal)});
  }

  // Owns every parameter set the cases refer to, for the whole test.
  std::vector<std::unique_ptr<Parameter<T>>> sets_;
  std::vector<LimitCase> cases_;
};
TYPED_TEST_SUITE(TransferSendLimitsTest, testing::WordTypes);

TYPED_TEST(TransferSendLimitsTest, ASendIsRefusedOrReceivedBackEqual) {
  using T = TypeParam;
  using Fixture = TransferSendLimitsTest<T>;
  // Builds the refusal for a count or index outside 0..255. It is used both for 256 and for -1.
  const auto byte = [](const char* owner, const char* what, int64_t value) {
    return fmt::format("{}: {} {} does not fit the record's byte (0 to 255)", owner, what, value);
  };

  // Parameter sets, at N = 128 (dense weight 64: a receiver takes 32 and up,
  // and a set cannot have its dense and sparse weights both 32) unless the
  // degree is the edge.
  const auto small = [] { return Fixture::Args(7, 1, 2, 1); };
  // The receiver's own limit, not a copy of it: what the sender lets through
  // at the edge must come back.
  constexpr int kEdge = kLargestReceivedLogDegree;
  // Exactly the receiver's largest log_degree must travel. One more must be refused with a message
  // naming both numbers.
  this->AddParameter(fmt::format("log_degree {}", kEdge), Fixture::Args(kEdge, 1, 2, 1), "");
  this->AddParameter(fmt::format("log_degree {}", kEdge + 1), Fixture::Args(kEdge + 1, 1, 2, 1),
                     fmt::format("SendParameter: log_degree {} is above {}, the largest a "
                                 "receiver takes",
                                 kEdge + 1, kEdge));
  // 255 is the largest value the byte holds, so it travels; 256 is the first that cannot.
  for (const int n : {255, 256}) {
    testing::ParameterArgs<T> main = Fixture::Args(7, 1, n, 1);
    // Only two levels are given. Args would otherwise make main + 1 levels, 256 at n = 255, and
    // the level-count refusal would hide what the pool check does.
    main.levels = {{0, 1}, {n, 1}};
    this->AddParameter(fmt::format("{} main primes", n), main,
                       n == 255 ? "" : byte("SendParameter", "main pool size", n));
    this->AddParameter(fmt::format("{} terminal primes", n), Fixture::Args(7, n, 2, 1),
                       n == 255 ? "" : byte("SendParameter", "terminal pool size", n));
    this->AddParameter(fmt::format("{} aux primes", n), Fixture::Args(7, 1, 2, n),
                       n == 255 ? "" : byte("SendParameter", "aux pool size", n));
    // main = n - 1 gives levels 0..n-1, i.e. n levels: 255 travel, 256 are refused.
    this->AddParameter(fmt::format("{} levels", n), Fixture::Args(7, 1, n - 1, 1),
                       n == 255 ? "" : byte("SendParameter", "level count", n));
  }
  // -1 is refused by the same byte check as 256, not by a separate sign check.
  for (const int level : {255, 256, -1}) {
    testing::ParameterArgs<T> args = small();
    args.max_residual_level = level;
    this->AddParameter(fmt::format("residual level {}", level), args,
                       level == 255 ? "" : byte("SendParameter", "residual level", level));
  }
  // 2^-16 is exactly one step and travels. 2^-18 is a quarter step, below the half step 2^-17 the
  // condition uses, so it rounds to 0 and is refused.
  for (const double budget : {0x1p-16, 0x1p-18}) {
    testing::ParameterArgs<T> args = small();
    args.max_log_pq = budget;
    this->AddParameter(fmt::format("budget {} bits", budget), args,
                       budget > 0x1p-17
                           ? ""
                           : fmt::format("SendParameter: key-switching budget {} bits rounds to 0 "
                                         "in the record's steps of 2^-16 bits",
                                         budget));
  }

  // Tiny: N = 8; 2 terminal, 3 main, 2 aux primes; levels 0 to 3; 4 slots.
  const Parameter<T>& tiny = this->Keep(testing::TinyArgs<T>());
  // Wide: N = 8; 1 terminal, 256 main, 1 aux prime; levels 0 to 256.
  const Parameter<T>& wide = this->Keep(Fixture::Args(3, 1, 256, 1));
  // Both handles come from tiny. The wide cases also use native.
  const SecretId native = tiny.NativeSecretId();
  const SecretId sparse = tiny.SparseSecretId();
  // Expected for the secret handle -1.
  const std::string unset = "CheckSecret: unset secret handle (untagged container?)";
  // Expected for handle 2.
  const std::string unknown =
      "CheckSecret: the handle does not index this parameter set's descriptor list";
  // tiny has N = 8, log_degree 3, so a degree of 16 gives 4.
  const std::string tiny_degree = "log_degree 4 does not match the parameter set's 3";

  // 254 main plus 1 terminal is 255 limbs. The next case adds one main prime to reach 256.
  this->AddCiphertext("255 limbs", wide, NPInfo(254, 1, 0), 8, native, "");
  this->AddCiphertext("256 limbs", wide, NPInfo(255, 1, 0), 8, native,
                      byte("SendCiphertext", "limb count", 256));
  this->AddCiphertext("the sparse secret", tiny, NPInfo(3, 2, 0), 8, sparse, "");
  this->AddCiphertext("degree 16 on N = 8", tiny, NPInfo(3, 2, 0), 16, native,
                      "SendCiphertext: " + tiny_degree);
  this->AddCiphertext("no secret", tiny, NPInfo(3, 2, 0), 8, -1, unset);
  this->AddCiphertext("secret 2", tiny, NPInfo(3, 2, 0), 8, 2, unknown);
  const auto scale_refusal = [](const char* what, double scale) {
    return fmt::format("{} {} must be at least 1 and below 2^1000", what, scale);
  };
  // 1 and the largest double below 2^1000 lie inside the range. 0.5 and 2^1000 lie just outside
  // it.
  for (const double scale : {1.0, 0x1p1000 * (1 - 0x1p-53), 0.5, 0x1p1000}) {
    const bool in_range = scale >= 1 && scale < 0x1p1000;
    this->AddCiphertext(fmt::format("scale {}", scale), tiny, NPInfo(3, 2, 0), 8, native,
                        in_range ? "" : scale_refusal("SendCiphertext: ciphertext scale", scale),
                        scale);
    this->AddPlaintext(fmt::format("scale {}", scale), tiny, NPInfo(3, 2, 0), 8,
                       in_range ? "" : scale_refusal("SendPlaintext: plaintext scale", scale),
                       scale);
  }

  const std::string pools = "exceed the parameter set's pools (3, 2, 2)";
  // Counts equal to the pools (main, terminal, aux) travel. Each case after this one raises
  // exactly one count by one past its pool.
  this->AddPlaintext("counts at the pools", tiny, NPInfo(3, 2, 2), 8, "");
  this->AddPlaintext("an aux prime too many", tiny, NPInfo(3, 2, 3), 8,
                     "SendPlaintext: prime counts (3, 2, 3) " + pools);
  this->AddPlaintext("a main prime too many", tiny, NPInfo(4, 0, 0), 8,
                     "SendPlaintext: prime counts (4, 0, 0) " + pools);
  this->AddPlaintext("a terminal prime too many", tiny, NPInfo(0, 3, 0), 8,
                     "SendPlaintext: prime counts (0, 3, 0) " + pools);
  this->AddPlaintext("degree 16 on N = 8", tiny, NPInfo(1, 0, 0), 16,
                     "SendPlaintext: " + tiny_degree);

  // Puts every plain-values limit of tiny at its edge at once: 4 slots in both parts, level 3,
  // both aux primes.
  this->AddPlainValues("every slot, top level, every aux prime", tiny, 4, 4, 3, 2, "");
  this->AddPlainValues("a real value too many", tiny, 5, 0, 0, 0,
                       "SendPlainValues: 5 real values exceed the ring's 4 slots");
  this->AddPlainValues("an imaginary value too many", tiny, 4, 5, 0, 0,
                       "SendPlainValues: 5 imag values exceed the ring's 4 slots");
  this->AddPlainValues("above the top level", tiny, 1, 0, 4, 0,
                       "SendPlainValues: level 4 is above the parameter set's highest level 3");
  // -1 fails the byte check before any range check against the set.
  this->AddPlainValues("level -1", tiny, 1, 0, -1, 0, byte("SendPlainValues", "level", -1));
  this->AddPlainValues("an aux prime too many", tiny, 1, 0, 0, 3,
                       "SendPlainValues: num_aux 3 exceeds the parameter set's 2 aux primes");
  this->AddPlainValues("num_aux -1", tiny, 1, 0, 0, -1, byte("SendPlainValues", "num_aux", -1));
  // wide has levels 0 to 256. 256 is a real level, but it is refused because it does not fit the
  // byte.
  this->AddPlainValues("level 255 of 257", wide, 1, 0, 255, 1, "");
  this->AddPlainValues("level 256 of 257", wide, 1, 0, 256, 1,
                       byte("SendPlainValues", "level", 256));

  const std::string no_aux = "key has no aux primes; a receiver needs at least one";
  // Digit counts as a key holder makes them for the counts, ceil(Q / aux),
  // where a key is sent.
  this->AddKey("one digit per Q prime", tiny, NPInfo(3, 2, 1), 5, 8, native, "");
  // Six is above the 3 + 2 Q primes, so the refusal names the prime count, not the layout.
  this->AddKey("a digit too many", tiny, NPInfo(3, 2, 1), 6, 8, native,
               "SendEvaluationKey: 6 digits exceed the parameter set's 5 main and terminal primes");
  this->AddKey("a digit short", tiny, NPInfo(3, 2, 1), 4, 8, native,
               "SendEvaluationKey: key has 4 digits but its layout has 5");
  // With two aux primes the layout has ceil(5 / 2) = 3 digits. Five, right for one aux prime, are
  // refused in the next case.
  this->AddKey("two aux primes, three digits", tiny, NPInfo(3, 2, 2), 3, 8, native, "");
  this->AddKey("two aux primes, five digits", tiny, NPInfo(3, 2, 2), 5, 8, native,
               "SendEvaluationKey: key has 5 digits but its layout has 3");
  // NPInfo(1, 0, 0) has no aux prime, so any digit count is refused.
  this->AddKey("no aux prime", tiny, NPInfo(1, 0, 0), 1, 8, native, "SendEvaluationKey: " + no_aux);
  this->AddKey("an aux prime too many", tiny, NPInfo(1, 0, 3), 1, 8, native,
               "SendEvaluationKey: prime counts (1, 0, 3) " + pools);
  this->AddKey("degree 16 on N = 8", tiny, NPInfo(1, 0, 1), 1, 16, native,
               "SendEvaluationKey: " + tiny_degree);
  this->AddKey("no secret", tiny, NPInfo(1, 0, 1), 1, 8, -1, unset);
  // 254 + 1 Q primes with one aux prime is a layout of 255 digits. The next case reaches 256.
  this->AddKey("255 digits", wide, NPInfo(254, 1, 1), 255, 8, native, "");
  this->AddKey("256 digits", wide, NPInfo(255, 1, 1), 256, 8, native,
               byte("SendEvaluationKey", "digit count", 256));

  this->AddSparseToDenseKey("one part per Q prime", tiny, NPInfo(3, 2, 1), 5, "");
  this->AddSparseToDenseKey(
      "a part too many", tiny, NPInfo(3, 2, 1), 6,
      "SendSparseToDenseKey: 6 digits exceed the parameter set's 5 main and terminal primes");
  this->AddSparseToDenseKey("a part short", tiny, NPInfo(3, 2, 1), 4,
                            "SendSparseToDenseKey: key has 4 digits but its layout has 5");
  // The refusal for the missing aux prime applies whatever the digit count.
  this->AddSparseToDenseKey("no aux prime", tiny, NPInfo(3, 2, 0), 2,
                            "SendSparseToDenseKey: " + no_aux);
  this->AddSparseToDenseKey("255 parts", wide, NPInfo(254, 1, 1), 255, "");
  this->AddSparseToDenseKey("256 parts", wide, NPInfo(255, 1, 1), 256,
                            byte("SendSparseToDenseKey", "A-part count", 256));

  // An accepted case must come back equal in each codec. A refused one must fail in each codec
  // with its exact message.
  for (const LimitCase& c : this->cases_) {
    for (WireSerializer codec : {kCereal, kProto}) {
      // The codec is printed as its number, so a failure names both the case and the codec.
      SCOPED_TRACE(::testing::Message() << c.name << ", codec " << static_cast<int>(codec));
      if (c.refusal.empty()) {
        c.expect_received(c.send(codec));
      } else {
        EXPECT_FAIL(c.send(codec), c.refusal);
      }
    }
  }
}

// The send checks of `wire` with its counts set to np at N = 2^19.
template <typename Wire>
void CheckLimitWordsOf(Wire wire, const NPInfo& np, const Parameter<uint64_t>& p) {
  // wire is taken by value, so these settings change only the copy that is checked. The record
  // carries no words; only its counts and degree are set.
  wire.log_degree = 19;
  wire.np = np;
  transfer_internal::CheckSendable(wire, p);
}

TEST(TransferSendLimitsDeathTest, PolynomialsBeyondTheReceiversWordCeilingAreRefused) {
  // 2^26 words a polynomial: 128 limbs at N = 2^19 are the most a receiver
  // takes. Records as the senders make them, without their words.
  const Parameter<uint64_t> p =
      testing::ChainArgs<uint64_t>(19, kStandard, 60, 1, 128, 1, 1).Build();
  CiphertextWire<uint64_t> ct;
  ct.secret_id = p.NativeSecretId();
  // The plaintext record has no secret to set, so it stays default.
  const PlaintextWire<uint64_t> pt;
  EvaluationKeyWire<uint64_t> key;
  key.secret_id = p.NativeSecretId();
  SparseToDenseKeyWire<uint64_t> std_key;
  std_key.secret_id = p.NativeSecretId();
  // Keys with the digits of their layout.
  const auto key_of = [&](const NPInfo& np) {
    EvaluationKeyWire<uint64_t> k = key;
    // Sizing the parts to the layout makes the digit checks pass, so only the word ceiling can
    // refuse the beyond counts.
    k.parts.resize(KeyLayoutDigits(np));
    return k;
  };
  const auto std_key_of = [&](const NPInfo& np) {
    SparseToDenseKeyWire<uint64_t> k = std_key;
    k.ax_parts.resize(KeyLayoutDigits(np));
    return k;
  };
  struct Case {
    const char* owner;
    std::function<void(const NPInfo&)> check;
    // Each case sums to 128 limbs at `at` and 129 at `beyond`, spread over the pools that object
    // allows.
    NPInfo at, beyond;  // limbs: 128, and one more
  } cases[] = {
      {"SendCiphertext", [&](const NPInfo& np) { CheckLimitWordsOf(ct, np, p); }, NPInfo(128, 0, 0),
       NPInfo(128, 1, 0)},
      {"SendPlaintext", [&](const NPInfo& np) { CheckLimitWordsOf(pt, np, p); }, NPInfo(127, 1, 0),
       NPInfo(127, 1, 1)},
      {"SendEvaluationKey", [&](const NPInfo& np) { CheckLimitWordsOf(key_of(np), np, p); },
       NPInfo(127, 0, 1), NPInfo(127, 1, 1)},
      {"SendSparseToDenseKey", [&](const NPInfo& np) { CheckLimitWordsOf(std_key_of(np), np, p); },
       NPInfo(126, 1, 1), NPInfo(127, 1, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner);
    // At the ceiling the check must not fail.
    c.check(c.at);
    // E.g. 129 limbs give 129 << 19 = 67633152 words in the message.
    EXPECT_FAIL(c.check(c.beyond),
                fmt::format("{}: polynomials of {} words exceed the 67108864 a receiver takes",
                            c.owner, int64_t{c.beyond.GetNumTotal()} << 19));
  }
}

}  // namespace
}  // namespace talvorn
