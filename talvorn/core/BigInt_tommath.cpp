/*
 * Keeps one libtommath integer in a heap record reached through value_. Each constructor builds
 * that record through MakeValue, and the destructor clears and frees it. Every libtommath call is
 * routed through Check, which turns a non-OK result into Fail with the operation's name and
 * libtommath's error text. Arithmetic writes into an existing out record, so no operation
 * allocates a new handle.
 */
#include "talvorn/core/BigInt_tommath.h"

#include <fmt/format.h>
#include <tommath.h>

#include <string>

#include "talvorn/core/Fail.h"

namespace talvorn {

struct BigInt::Value {
  mp_int mp;
};

namespace {

// Marked noreturn so that callers need no value after it.
[[noreturn]] void FailTommath(const char* operation, mp_err err) {
  const std::string message = fmt::format("{} failed: {}", operation, mp_error_to_string(err));
  Fail(message);
}

void Check(mp_err err, const char* operation) {
  if (err != MP_OKAY) FailTommath(operation, err);
}

// Allocates the record and initialises it with init; on failure the record is
// released before the process ends.
template <typename Init>
BigInt::Value* MakeValue(Init init, const char* operation) {
  // The record exists before init runs, so a failing init must be paired with the delete below.
  auto* value = new BigInt::Value;
  const mp_err err = init(&value->mp);
  if (err != MP_OKAY) {
    delete value;
    FailTommath(operation, err);
  }
  return value;
}

}  // namespace

BigInt::BigInt(uint64_t v)
    : value_(
          MakeValue([v](mp_int* mp) { return mp_init_u64(mp, v); }, "BigInt::BigInt(uint64_t)")) {}

BigInt::BigInt(double d)
    : value_(MakeValue(
          [d](mp_int* mp) {
            mp_err err = mp_init(mp);
            if (err != MP_OKAY) return err;
            err = mp_set_double(mp, d);
            // The lambda clears its own partly made integer on failure, leaving MakeValue only the
            // record to delete.
            if (err != MP_OKAY) mp_clear(mp);
            return err;
          },
          "BigInt::BigInt(double)")) {}

BigInt::BigInt(const BigInt& other)
    : value_(MakeValue([&other](mp_int* mp) { return mp_init_copy(mp, &other.value_->mp); },
                       "BigInt::BigInt(const BigInt&)")) {}

BigInt& BigInt::operator=(const BigInt& other) {
  // Self-assignment is skipped; otherwise the value is copied into this object's existing record.
  if (this != &other) Check(mp_copy(&other.value_->mp, &value_->mp), "BigInt::operator=");
  return *this;
}

BigInt::~BigInt() {
  mp_clear(&value_->mp);
  delete value_;
}

double BigInt::GetDouble() const { return mp_get_double(&value_->mp); }

uint64_t BigInt::GetUnsigned() const {
  if (mp_isneg(&value_->mp)) Fail("BigInt::GetUnsigned: negative value");
  // Returns the low 64 bits of the magnitude; the sign test above makes it the value itself when
  // the value fits.
  return mp_get_mag_u64(&value_->mp);
}

bool BigInt::IsPrime(uint64_t v) {
  mp_bool result = MP_NO;
  mp_err err;
  {
    // The temporary's scope closes before Check, so its integer is cleared before Fail can end the
    // process.
    BigInt value(v);
    err = mp_prime_is_prime(&value.value_->mp, -1, &result);
  }
  Check(err, "BigInt::IsPrime");
  return result == MP_YES;
}

void BigInt::Neg(BigInt& out, const BigInt& a) {
  Check(mp_neg(&a.value_->mp, &out.value_->mp), "BigInt::Neg");
}

void BigInt::Add(BigInt& out, const BigInt& a, const BigInt& b) {
  Check(mp_add(&a.value_->mp, &b.value_->mp, &out.value_->mp), "BigInt::Add");
}

void BigInt::Sub(BigInt& out, const BigInt& a, const BigInt& b) {
  Check(mp_sub(&a.value_->mp, &b.value_->mp, &out.value_->mp), "BigInt::Sub");
}

void BigInt::Mult(BigInt& out, const BigInt& a, const BigInt& b) {
  Check(mp_mul(&a.value_->mp, &b.value_->mp, &out.value_->mp), "BigInt::Mult");
}

void BigInt::Div2(BigInt& out, const BigInt& a) {
  if (mp_isneg(&a.value_->mp)) Fail("BigInt::Div2: negative value");
  Check(mp_div_2(&a.value_->mp, &out.value_->mp), "BigInt::Div2");
}

void BigInt::Mod(BigInt& out, const BigInt& a, const BigInt& m) {
  Check(mp_mod(&a.value_->mp, &m.value_->mp, &out.value_->mp), "BigInt::Mod");
}

void BigInt::NormalizeMod(BigInt& out, const BigInt& a, const BigInt& m, const BigInt& half) {
  // m and half are read after the residue is written: when out is one of
  // them, work on a copy so that they keep their values until the end.
  if (&out == &m || &out == &half) {
    // The copy only supplies a separate record; its value is overwritten by the recursive call
    // before it is assigned back.
    BigInt residue(out);
    NormalizeMod(residue, a, m, half);
    out = residue;
    return;
  }
  // Here out aliases neither m nor half; it may alias a, which mp_mod only reads. For example, m
  // 10 and half 5 map 7 to -3, keep 5, and map -4 through 6 back to -4.
  Check(mp_mod(&a.value_->mp, &m.value_->mp, &out.value_->mp), "BigInt::NormalizeMod");
  if (mp_cmp(&out.value_->mp, &half.value_->mp) == MP_GT) {
    Check(mp_sub(&out.value_->mp, &m.value_->mp, &out.value_->mp), "BigInt::NormalizeMod");
  }
}

}  // namespace talvorn
