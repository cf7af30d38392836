// The library's surface towards the remote evaluator: the codec and kind
// bytes of the wire tag, the send and receive functions of every record, and
// the helpers that move tagged byte strings through files and directories.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "talvorn/client/ClientContext.h"
#include "talvorn/client/EvkMap.h"
#include "talvorn/core/Container.h"
#include "talvorn/core/EvaluationKey.h"
#include "talvorn/core/Parameter.h"
#include "talvorn/core/ParameterBasis.h"
#include "talvorn/wire/Ciphertext.h"
#include "talvorn/wire/EvaluationKey.h"
#include "talvorn/wire/Parameter.h"
#include "talvorn/wire/Plaintext.h"

namespace talvorn {

// Byte 0 of the wire tag: the codec of the body.
enum class WireSerializer : uint8_t {
  kCereal = 0,  // the record's binary archive
  kProto = 1,   // one length-prefixed protobuf message of package talvorn.proto
};

// Byte 1 of the wire tag: the record in the body, and the tag index its
// sender writes.
enum class WireKind : uint8_t {
  kParameter = 0,         // ParameterWire; index always 0
  kCiphertext = 1,        // CiphertextWire; the caller's index
  kPlaintext = 2,         // PlaintextWire; the caller's index
  kPlainValues = 3,       // PlainValuesWire; the caller's index
  kEvaluationKey = 4,     // EvaluationKeyWire; always 0 (the key index is in the body)
  kSparseToDenseKey = 5,  // SparseToDenseKeyWire; always 0
};

// Every string the send functions produce is one envelope: this 6-byte tag,
// then the body. No magic, version, length or checksum: the body runs to the
// end of the string. Its decoder refuses a body cut short but never reads
// past the record's end (the archive's last field, the protobuf message's
// announced length): bytes appended to an envelope are ignored, not detected.
//
//   offset  width  field
//   0       1      serializer, WireSerializer 0 or 1
//   1       1      kind, WireKind 0 to 5
//   2       4      index, unsigned, least significant byte first
//   6       rest   body, as the serializer says
inline constexpr size_t kWireTagBytes = 6;
static_assert(sizeof(WireSerializer) == 1 && sizeof(WireKind) == 1);

// ---- Send and receive ----
//
// Every kind comes in threes on each side. A send function converts the
// object with ToPayload, writes the record with the codec into a fresh
// stream and puts the tag in front; the generic sender takes the codec
// first (kCereal calls the Cereal flavour, any other value the Proto
// flavour, so the tag always holds 0 or 1). A receive function checks and
// strips the tag, decodes exactly one body and builds the object with
// FromPayload against the receiver's parameter set; the generic receiver
// reads the codec from the tag (ParseWireTag's checks), the flavours accept
// only their own ("UnwrapWireTag: serializer doesn't match"), and every
// receiver refuses another kind ("UnwrapWireTag: wire kind doesn't match").
// Nothing on the wire names the word type: receive with the sender's T.
// The words of ciphertexts, plaintexts and keys are copied once each way:
// from the object into the envelope, and from the envelope into the object
// built (a seeded A is expanded there).
//
// A sender never reports success for what its own receiver on the same
// parameter set would refuse from the record alone: after ToPayload's checks
// and before it writes a byte it refuses, with a message of its own
// ("SendCiphertext: ...", likewise for every kind), a number the record
// carries in one byte outside 0 to 255 ("<owner>: <what> <value> does not fit
// the record's byte (0 to 255)": a parameter set's residual level, level
// count and pool sizes, a ciphertext's limb count, plain values' level and
// num_aux, a key's digit or A-part count); a parameter set's log_degree
// above 16 or a budget that rounds to 0 in the record; an object of another
// degree than the set's; a secret the set does not have (CheckSecret's
// messages); prime counts beyond the set's pools; a key without aux primes
// or with more digits than the set has main and terminal primes; more plain
// values than the ring has slots, a level above the set's highest or more
// aux primes than its pool; polynomials above the 2^26 words a receiver
// takes. Plain values are checked that far only: what else the receivers
// that encode them refuse (an imag neither empty nor as long as real, no
// values, values that are not finite, a slot_period between 0 and the slot
// count that is no power of two) is sent.
//
// Failures end the process through Fail with the message of the step that
// refuses (tag, codec, payload checks); a binary-archive body that runs short
// throws cereal::Exception out of the receiver. No state, no locks: each call
// owns its streams and records.

// A received ciphertext. Its A is always expanded (it keeps no seed);
// ax_seeded tells whether A travelled as its seed. format_marker is true
// exactly when the record's format field was 16.
template <typename T>
struct ReceivedCiphertext {
  Ciphertext<T> ciphertext;
  bool format_marker;
  bool ax_seeded;
  uint32_t index;  // the tag's index
};

// The ciphertext is sent at the level NPToLevel gives for its primes ("NPInfo
// not found" when none), index in the tag; with format_marker the record's
// format is 16, else 0.
template <typename T>
std::string SendCiphertext(WireSerializer serializer, const Parameter<T>& parameter,
                           const Ciphertext<T>& ciphertext, bool format_marker, uint32_t index);
template <typename T>
std::string SendCiphertextCereal(const Parameter<T>& parameter, const Ciphertext<T>& ciphertext,
                                 bool format_marker, uint32_t index);
template <typename T>
std::string SendCiphertextProto(const Parameter<T>& parameter, const Ciphertext<T>& ciphertext,
                                bool format_marker, uint32_t index);
template <typename T>
ReceivedCiphertext<T> ReceiveCiphertext(const Parameter<T>& parameter, const std::string& bytes);
template <typename T>
ReceivedCiphertext<T> ReceiveCiphertextCereal(const Parameter<T>& parameter,
                                              const std::string& bytes);
template <typename T>
ReceivedCiphertext<T> ReceiveCiphertextProto(const Parameter<T>& parameter,
                                             const std::string& bytes);

// A parameter set with its level split; the tag index is 0 and ignored on
// receipt. The result's parameter has the sender's ParameterSetId.
template <typename T>
std::string SendParameter(WireSerializer serializer, const Parameter<T>& parameter,
                          bool has_level_split, int level_split_first, int level_split_second);
template <typename T>
std::string SendParameterCereal(const Parameter<T>& parameter, bool has_level_split,
                                int level_split_first, int level_split_second);
template <typename T>
std::string SendParameterProto(const Parameter<T>& parameter, bool has_level_split,
                               int level_split_first, int level_split_second);
template <typename T>
ParameterFile<T> ReceiveParameter(const std::string& bytes);
template <typename T>
ParameterFile<T> ReceiveParameterCereal(const std::string& bytes);
template <typename T>
ParameterFile<T> ReceiveParameterProto(const std::string& bytes);

// A received object with the index of its tag.
template <typename V>
struct Indexed {
  uint32_t index;
  V value;
};

// Plaintexts (kNttMontgomery only) and unencoded plain values; a plaintext's
// level keeps its low 8 bits (never read on receipt), plain values' level and
// num_aux are refused outside what the record and the set take (above), index
// goes into the tag unchecked.
template <typename T>
std::string SendPlaintext(WireSerializer serializer, const Parameter<T>& parameter,
                          const Plaintext<T>& plaintext, int level, uint32_t index);
template <typename T>
std::string SendPlaintextCereal(const Parameter<T>& parameter, const Plaintext<T>& plaintext,
                                int level, uint32_t index);
template <typename T>
std::string SendPlaintextProto(const Parameter<T>& parameter, const Plaintext<T>& plaintext,
                               int level, uint32_t index);
template <typename T>
std::string SendPlainValues(WireSerializer serializer, const Parameter<T>& parameter,
                            const std::vector<double>& real, const std::vector<double>& imag,
                            int level, int num_aux, int slot_period, uint32_t index);
template <typename T>
std::string SendPlainValuesCereal(const Parameter<T>& parameter, const std::vector<double>& real,
                                  const std::vector<double>& imag, int level, int num_aux,
                                  int slot_period, uint32_t index);
template <typename T>
std::string SendPlainValuesProto(const Parameter<T>& parameter, const std::vector<double>& real,
                                 const std::vector<double>& imag, int level, int num_aux,
                                 int slot_period, uint32_t index);
template <typename T>
Indexed<Plaintext<T>> ReceivePlaintext(const Parameter<T>& parameter, const std::string& bytes);
template <typename T>
Indexed<Plaintext<T>> ReceivePlaintextCereal(const Parameter<T>& parameter,
                                             const std::string& bytes);
template <typename T>
Indexed<Plaintext<T>> ReceivePlaintextProto(const Parameter<T>& parameter,
                                            const std::string& bytes);
// Plain values encoded on receipt with the context's encoder, at the
// receiver's scale of the received level. No generic form: a caller that does
// not know the codec uses ReceivePlainValuesWire and FromPayload.
template <typename T>
Indexed<Plaintext<T>> ReceivePlainValuesCereal(ClientContext<T>& context, const std::string& bytes);
template <typename T>
Indexed<Plaintext<T>> ReceivePlainValuesProto(ClientContext<T>& context, const std::string& bytes);
// The decoded record only: no parameter set, no checks but the codec's.
Indexed<PlainValuesWire> ReceivePlainValuesWire(const std::string& bytes);
Indexed<PlainValuesWire> ReceivePlainValuesWireCereal(const std::string& bytes);
Indexed<PlainValuesWire> ReceivePlainValuesWireProto(const std::string& bytes);

// A received evaluation key: its index and secret id as the payload carried
// them, and per digit whether its A travelled as a seed.
template <typename T>
struct ReceivedEvaluationKey {
  EvkIndex index;
  EvaluationKey<T> key;
  std::vector<bool> ax_seeded;
};

// One key under kind 4; the key index travels in the body, the tag index is
// 0 and not examined on receipt. The sparse-to-dense index is refused (it
// goes through SendSparseToDenseKey).
template <typename T>
std::string SendEvaluationKey(WireSerializer serializer, const Parameter<T>& parameter,
                              const EvaluationKey<T>& key, int index);
template <typename T>
std::string SendEvaluationKeyCereal(const Parameter<T>& parameter, const EvaluationKey<T>& key,
                                    int index);
template <typename T>
std::string SendEvaluationKeyProto(const Parameter<T>& parameter, const EvaluationKey<T>& key,
                                   int index);
template <typename T>
ReceivedEvaluationKey<T> ReceiveEvaluationKey(const Parameter<T>& parameter,
                                              const std::string& bytes);
template <typename T>
ReceivedEvaluationKey<T> ReceiveEvaluationKeyCereal(const Parameter<T>& parameter,
                                                    const std::string& bytes);
template <typename T>
ReceivedEvaluationKey<T> ReceiveEvaluationKeyProto(const Parameter<T>& parameter,
                                                   const std::string& bytes);

// The sparse-to-dense key (folded as the key holder stores it) under kind 5;
// received as a one-digit key.
template <typename T>
std::string SendSparseToDenseKey(WireSerializer serializer, const Parameter<T>& parameter,
                                 const EvaluationKey<T>& key);
template <typename T>
std::string SendSparseToDenseKeyCereal(const Parameter<T>& parameter, const EvaluationKey<T>& key);
template <typename T>
std::string SendSparseToDenseKeyProto(const Parameter<T>& parameter, const EvaluationKey<T>& key);
template <typename T>
EvaluationKey<T> ReceiveSparseToDenseKey(const Parameter<T>& parameter, const std::string& bytes);
template <typename T>
EvaluationKey<T> ReceiveSparseToDenseKeyCereal(const Parameter<T>& parameter,
                                               const std::string& bytes);
template <typename T>
EvaluationKey<T> ReceiveSparseToDenseKeyProto(const Parameter<T>& parameter,
                                              const std::string& bytes);

// ---- Key maps ----

// One sent key: its index in the sender's map, its envelope, the byte count
// of its word data (2 x digits x row words x sizeof(T); the sparse-to-dense
// key: (row 0's B + every digit's A) x sizeof(T)) and the ring of the
// sending parameter set's boot secret.
template <typename T>
struct EvkWireEntry {
  EvkIndex index;
  std::string wire;
  uint64_t full_bytes;
  RingId ring;
};

// The parameter profiles of several rings, one ParameterFile each, in the
// caller's order. Built by the application.
template <typename T>
struct MultiRingParameterFile {
  std::vector<ParameterFile<T>> profiles;
};

// One entry per key of the map, in the map's iteration order (not defined;
// receivers file keys by index). The key at kSparseToDenseKeyIndex (any
// secret) goes through SendSparseToDenseKey, every other key through
// SendEvaluationKey. A receiver files a key under the secret id it carries,
// so before any key is encoded a key filed under another secret fails with
// "SendEvkMap: key <index> is filed under secret <filed> but carries secret
// <carried>". Every key is then checked as the single-key sender checks it,
// in the map's order, before any envelope is written; the envelopes are
// written side by side on worker threads (at most the CPUs the calling
// thread may run on, never more than the keys), all joined before the
// call returns.
template <typename T>
std::vector<EvkWireEntry<T>> SendEvkMap(WireSerializer serializer, const Parameter<T>& parameter,
                                        const EvkMap<T>& map);
template <typename T>
std::vector<EvkWireEntry<T>> SendEvkMapCereal(const Parameter<T>& parameter, const EvkMap<T>& map);
template <typename T>
std::vector<EvkWireEntry<T>> SendEvkMapProto(const Parameter<T>& parameter, const EvkMap<T>& map);

// Files every string's key under its received EvkIndex (the sparse-to-dense
// key under (kSparseToDenseKeyIndex, its secret id)); a later string with the
// same index replaces the earlier key. The generic form reads each string's
// codec from its tag, so one list may mix both. Every string is checked as
// the single-key receivers check it, in the list's order, before any key is
// allocated; the keys are then written side by side on worker threads (as
// SendEvkMap's) and filed in the list's order.
template <typename T>
EvkMap<T> ReceiveEvkMap(const Parameter<T>& parameter, const std::vector<std::string>& wires);
template <typename T>
EvkMap<T> ReceiveEvkMapCereal(const Parameter<T>& parameter, const std::vector<std::string>& wires);
template <typename T>
EvkMap<T> ReceiveEvkMapProto(const Parameter<T>& parameter, const std::vector<std::string>& wires);

// The maps of several rings, in ascending RingId order, each encoded under
// the first profile of its ring (kCereal: binary archive, any other value:
// protobuf); the entries of one ring are contiguous. Per ring, in order:
// "SendMultiRingEvkMap: null evaluation-key map", "SendMultiRingEvkMap: no
// parameter profile for ring", "SendMultiRingEvkMap: key is stored under the
// wrong ring", then as SendEvkMap's secret check under "SendMultiRingEvkMap"
// (every key of the ring is checked before any is encoded), then each key's
// send checks. Every key of every ring is checked before any envelope is
// written, as SendEvkMap writes them. The maps must outlive the call.
template <typename T>
std::vector<EvkWireEntry<T>> SendMultiRingEvkMap(WireSerializer serializer,
                                                 const MultiRingParameterFile<T>& file,
                                                 const std::map<RingId, const EvkMap<T>*>& maps);

// One map per profile (also for rings no key arrives for; "ReceiveMultiRingEvkMap:
// duplicate ring in parameter profiles" for two profiles of one ring), each
// string's key routed to the one profile with its identifier and degree
// ("ReceiveMultiRingEvkMap: wire is not an evaluation key",
// "ReceiveMultiRingEvkMap: no matching parameter profile",
// "ReceiveMultiRingEvkMap: ambiguous parameter profile") and checked against
// it. The codec of each string comes from its tag. Every string is checked
// before any key is built, as ReceiveEvkMap builds them.
template <typename T>
std::map<RingId, EvkMap<T>> ReceiveMultiRingEvkMap(const MultiRingParameterFile<T>& file,
                                                   const std::vector<std::string>& wires);

// ---- Files and directories of envelopes (one string per file) ----

// Makes `bytes` the whole content of the file at `path`, atomically: the
// bytes go to a new hidden file beside it (".<name>.talvorn-tmp.<unique>",
// or ".<hash>.talvorn-tmp.<unique>" with a 16-hex-digit hash of the name
// where the first form would be longer than the file system's longest
// name, 255 bytes on most; <unique> is three hex fields), are flushed to
// the device, and the file is renamed over `path`; a reader sees the old
// content or the new, never a part. A process that ends before the rename
// leaves the old file and the hidden one, which stays until it is removed
// by hand (ReceiveFilesFromDir leaves it alone). Every name the file
// system accepts can be written, except one of exactly that temporary form,
// and every name written is received. An existing regular file at `path`
// is replaced by one with its owner and group where the process may set
// them (root may; another writer may keep the group when it is in it) and
// its rights, never wider for anyone. A file without an extended access ACL
// gives its permission bits (rwx for owner, group and others; no set-id or
// sticky bit), and no ACL whatever default ACL the directory has: when the
// group cannot be kept, the new file has the writer's group and no group
// bits, and the other bits lose what the old group bits lacked; when the
// owner cannot be kept, the writer owns it with the owner bits, and the
// group and other bits lose what the old owner bits lacked. A file with an
// extended access ACL gives it unchanged only where both its owner and its
// group are kept; otherwise the new file has the owner bits alone and no
// ACL. Where the replaced file's ACL cannot be read, or the new file's
// cannot be given or removed, the new file is its owner's alone; where not
// even its bits can be set, it keeps the 0600 it was created with, and the
// write fails if that gives its owner more than the replaced file did.
// Until its rights are given the new file is readable by its owner alone.
// The replaced file is looked at again just before the rename, and the new
// file gives nobody more than either look gave, but for a writer that owns
// it, with the owner bits, because it could not keep the owner: where that
// look finds another owner or group (a chown, or another file put in its
// place), the new file is given the rights of that file as if it had been
// there from the start (its owner and group where the process may set
// them), narrowed to what the first look gave each user. A look holds one
// file, the one at `path`: where the file changes under it (another inode,
// type, bits, owner, group or change time) it looks again, up to four
// times, and where it then finds no regular file any more, or never the
// same file twice, it counts as the first file it saw with its owner bits
// alone and its ACL unread. The second look comes after the new file is
// closed, and only the narrowing stands between the end of that look and
// the rename: a change made in that moment, or while the rename runs, is
// not seen. The call holds the new file's descriptor from its creation
// until just after the rename and at most one more at a time: a duplicate
// that carries the new file over its close, and during each look one that
// holds the file looked at. One free descriptor is enough: where no
// duplicate can be had, the second look and the narrowing come before the
// close, which then stands between them and the rename too, and a look with
// no descriptor free goes on without one. Anything else at `path` (nothing,
// a symlink) gives a new file with the default permissions (0666 under the
// umask, or the directory's default ACL), the symlink itself being
// replaced; a file put at `path` during the write is replaced as if it had
// been there at first.
// Fails with "WriteBytesToFile: cannot open <path>" when the file cannot be
// created (missing directory, no permission), with "WriteBytesToFile:
// reserved temporary name <path>" for a name of the temporary form, and
// with "WriteBytesToFile: write failed for <path>" when a look at `path`
// fails (an lstat failing with anything but ENOENT or ENOTDIR: what is
// there is not known), or writing, flushing, closing (where a network file
// system may report a failed flush), narrowing to the second look or the
// rename fails; the temporary file is removed first. A file system that
// refuses that removal too (one remounted read-only during the write)
// leaves the temporary behind, the old file intact; one that turns
// read-only as the temporary is created can leave it empty behind
// "cannot open". Thread cancellation is held off during the call, as in
// ReadBytesFromFile and ReceiveFilesFromDir: a pthread_cancel acts at the
// thread's next cancellation point after it returns.
void WriteBytesToFile(const std::string& path, const std::string& bytes);

// The whole content of the file at `path`, byte for byte (an empty file
// gives an empty string). Fails with "ReadBytesFromFile: cannot open <path>"
// and, when a read reports an error, "ReadBytesFromFile: read failed for
// <path>". Thread cancellation is held off during the call.
std::string ReadBytesFromFile(const std::string& path);

// Consumes a directory of received envelopes, a bounded batch a call: the
// content of every regular file of the batch that it removes, one string per
// file in listing order (the system's, no caller may rely on one), all held
// in memory at once. The bound is the process's: every descriptor its calls
// hold at once (their threads' calls at the same time), the listing's and
// that of a file looked at included, is one of the claims they share, at
// most 256 in all and no more than a quarter of the file descriptors the
// process has free, those the calls hold counted as free (the numbers below
// the soft RLIMIT_NOFILE that the calling thread's own descriptor table has
// not in use, found with poll, no /proc and no descriptor made, upward from
// the lowest number a call last opened and only as far as the claims wanted
// need). A call first takes one claim, to list the directory: at once and
// with no count where no other call of the process holds a claim; else once
// the budget leaves room beside theirs for a share of 8 claims (for all of
// it, where it is smaller), waiting where it does not until they give
// claims back, as they do when they end their own batches: a call waits
// only for the process's other calls to finish what they took in, and for
// nothing else. It then takes its share for the files, the budget over the
// number of calls but at least 8 where the budget allows, and at least the
// claim it listed with. It counts only where other calls hold claims as it
// starts, or where it wants more than that one claim: a call alone on an
// empty directory, or on one of one file, counts nothing.
// A child made without exec (by fork, by _Fork, or by clone without a shared
// address space) has a bound of its own. A call returns nothing only where,
// as it looked, the directory held no file it could take in (none, or only
// files it leaves in place, below); the files after a batch wait under
// their names for the next call, so a caller that wants the whole directory
// calls again until a call returns nothing, and consumer threads that each
// do so leave nothing to take when the last of them stops. Thread
// cancellation is held off during a call: a pthread_cancel acts at the
// thread's next cancellation point after it returns. Each file is first
// taken in: opened, locked (an exclusive flock, held until the file is
// removed or given back) and renamed to a hidden claim name of this call,
// ".<name>.talvorn-claim.<unique>" (".<hash>.talvorn-claim.<unique>" where
// the name is too long for that, as WriteBytesToFile's temporary names);
// every claim is then read (side by side on worker threads, as
// SendEvkMap's, a worker a MiB at most: a batch of less than 1 MiB is read
// on the calling thread), and only then are they removed. A file whose
// rename is refused (a shared sticky inbox where another user owns it, a
// directory the caller may read but not change) is left in place,
// unreturned, for a later call or its owner. So is a file the caller may not open now (EACCES or
// EPERM: its mode keeps the caller out, or a security module or permission
// listener refuses the open; EWOULDBLOCK: another program's lease, as a file
// server's oplock; ENXIO or ENODEV: a socket or device put in place of a
// listed file), a file another program holds an flock on, a file whose
// content cannot be held (its allocation fails: it goes back under its name,
// and its place in the batch goes to the next file), and every file the
// process has no descriptor for at the moment (its open-file limit or the
// system's); the others are returned. A file that opens but does not read,
// or whose open fails otherwise, ends the process (through
// ReadBytesFromFile's messages, for the first such entry the call looked at:
// in listing order for a call alone; calls beside others start at places of
// their own) after every claim has been renamed back to its name; a name that a writer
// has written anew meanwhile keeps the new file, and the claim stays under
// its claim name. Exactly the files removed are returned: a claim whose
// removal fails goes back to its name (or stays) unreturned, and room for
// the result is made before anything is removed. When no file could be taken
// in and removed, the first failure is thrown as
// std::filesystem::filesystem_error ("cannot remove", its path and errno),
// every file being in place.
// Consumers sharing a directory (threads or processes) each return a
// different part of it, each file once, and a file written anew under a name
// after a call took it in is left for a later call. Where the file system
// gives flock, all make progress: a call never takes over a file whose lock
// another live call holds (a claim, or a file it is claiming); without
// flock, consumers may take each other's claims again, and a call may return
// little. A child forked without exec while a call holds claims inherits
// their descriptors and locks: those claims stay locked, for every consumer,
// until the child exits or closes them (an exec closes them); the call still
// removes and returns them. A file under a claim name whose lock is gone
// (left by a process that ended before removing it) is taken in like any
// other, under a new claim name of the same base, so names do not grow. A
// name is a claim or a temporary only when it ends with its marker and the
// three fields exactly; a user's file whose name merely holds a marker is an
// ordinary one. A process that ends while its calls remove their claims
// loses the files removed and not yet returned, their contents never having
// reached a caller: at most 256 in all, however many threads call, as the
// claims of the files a call removes go back only once its result holds
// their contents. A directory that becomes unreadable during a call (its
// search right taken away) makes the files the call can no longer look at
// end the process as a file that cannot be opened does, and the claims it
// cannot rename back stay under their claim names for a later call. Skipped and left in place:
// entries that are not regular files (symlinks, FIFOs, sub-directories, ...)
// and temporary files of WriteBytesToFile. Every name the file system
// accepts is received. The directory itself stays. A directory that cannot
// be listed throws std::filesystem::filesystem_error.
std::vector<std::string> ReceiveFilesFromDir(const std::string& dir);

#define TALVORN_TRANSFER_EXTERN(T)                                                                 \
  extern template std::string SendCiphertext(WireSerializer, const Parameter<T>&,                  \
                                             const Ciphertext<T>&, bool, uint32_t);                \
  extern template std::string SendCiphertextCereal(const Parameter<T>&, const Ciphertext<T>&,      \
                                                   bool, uint32_t);                                \
  extern template std::string SendCiphertextProto(const Parameter<T>&, const Ciphertext<T>&, bool, \
                                                  uint32_t);                                       \
  extern template ReceivedCiphertext<T> ReceiveCiphertext(const Parameter<T>&,                     \
                                                          const std::string&);                     \
  extern template ReceivedCiphertext<T> ReceiveCiphertextCereal(const Parameter<T>&,               \
                                                                const std::string&);               \
  extern template ReceivedCiphertext<T> ReceiveCiphertextProto(const Parameter<T>&,                \
                                                               const std::string&);                \
  extern template std::string SendParameter(WireSerializer, const Parameter<T>&, bool, int, int);  \
  extern template std::string SendParameterCereal(const Parameter<T>&, bool, int, int);            \
  extern template std::string SendParameterProto(const Parameter<T>&, bool, int, int);             \
  extern template ParameterFile<T> ReceiveParameter<T>(const std::string&);                        \
  extern template ParameterFile<T> ReceiveParameterCereal<T>(const std::string&);                  \
  extern template ParameterFile<T> ReceiveParameterProto<T>(const std::string&);                   \
  extern template std::string SendPlaintext(WireSerializer, const Parameter<T>&,                   \
                                            const Plaintext<T>&, int, uint32_t);                   \
  extern template std::string SendPlaintextCereal(const Parameter<T>&, const Plaintext<T>&, int,   \
                                                  uint32_t);                                       \
  extern template std::string SendPlaintextProto(const Parameter<T>&, const Plaintext<T>&, int,    \
                                                 uint32_t);                                        \
  extern template std::string SendPlainValues(                                                     \
      WireSerializer, const Parameter<T>&, const std::vector<double>&, const std::vector<double>&, \
      int, int, int, uint32_t);                                                                    \
  extern template std::string SendPlainValuesCereal(                                               \
      const Parameter<T>&, const std::vector<double>&, const std::vector<double>&, int, int, int,  \
      uint32_t);                                                                                   \
  extern template std::string SendPlainValuesProto(                                                \
      const Parameter<T>&, const std::vector<double>&, const std::vector<double>&, int, int, int,  \
      uint32_t);                                                                                   \
  extern template Indexed<Plaintext<T>> ReceivePlaintext(const Parameter<T>&, const std::string&); \
  extern template Indexed<Plaintext<T>> ReceivePlaintextCereal(const Parameter<T>&,                \
                                                               const std::string&);                \
  extern template Indexed<Plaintext<T>> ReceivePlaintextProto(const Parameter<T>&,                 \
                                                              const std::string&);                 \
  extern template Indexed<Plaintext<T>> ReceivePlainValuesCereal(ClientContext<T>&,                \
                                                                 const std::string&);              \
  extern template Indexed<Plaintext<T>> ReceivePlainValuesProto(ClientContext<T>&,                 \
                                                                const std::string&);               \
  extern template std::string SendEvaluationKey(WireSerializer, const Parameter<T>&,               \
                                                const EvaluationKey<T>&, int);                     \
  extern template std::string SendEvaluationKeyCereal(const Parameter<T>&,                         \
                                                      const EvaluationKey<T>&, int);               \
  extern template std::string SendEvaluationKeyProto(const Parameter<T>&, const EvaluationKey<T>&, \
                                                     int);                                         \
  extern template ReceivedEvaluationKey<T> ReceiveEvaluationKey(const Parameter<T>&,               \
                                                                const std::string&);               \
  extern template ReceivedEvaluationKey<T> ReceiveEvaluationKeyCereal(const Parameter<T>&,         \
                                                                      const std::string&);         \
  extern template ReceivedEvaluationKey<T> ReceiveEvaluationKeyProto(const Parameter<T>&,          \
                                                                     const std::string&);          \
  extern template std::string SendSparseToDenseKey(WireSerializer, const Parameter<T>&,            \
                                                   const EvaluationKey<T>&);                       \
  extern template std::string SendSparseToDenseKeyCereal(const Parameter<T>&,                      \
                                                         const EvaluationKey<T>&);                 \
  extern template std::string SendSparseToDenseKeyProto(const Parameter<T>&,                       \
                                                        const EvaluationKey<T>&);                  \
  extern template EvaluationKey<T> ReceiveSparseToDenseKey(const Parameter<T>&,                    \
                                                           const std::string&);                    \
  extern template EvaluationKey<T> ReceiveSparseToDenseKeyCereal(const Parameter<T>&,              \
                                                                 const std::string&);              \
  extern template EvaluationKey<T> ReceiveSparseToDenseKeyProto(const Parameter<T>&,               \
                                                                const std::string&);               \
  extern template std::vector<EvkWireEntry<T>> SendEvkMap(WireSerializer, const Parameter<T>&,     \
                                                          const EvkMap<T>&);                       \
  extern template std::vector<EvkWireEntry<T>> SendEvkMapCereal(const Parameter<T>&,               \
                                                                const EvkMap<T>&);                 \
  extern template std::vector<EvkWireEntry<T>> SendEvkMapProto(const Parameter<T>&,                \
                                                               const EvkMap<T>&);                  \
  extern template EvkMap<T> ReceiveEvkMap(const Parameter<T>&, const std::vector<std::string>&);   \
  extern template EvkMap<T> ReceiveEvkMapCereal(const Parameter<T>&,                               \
                                                const std::vector<std::string>&);                  \
  extern template EvkMap<T> ReceiveEvkMapProto(const Parameter<T>&,                                \
                                               const std::vector<std::string>&);                   \
  extern template std::vector<EvkWireEntry<T>> SendMultiRingEvkMap(                                \
      WireSerializer, const MultiRingParameterFile<T>&,                                            \
      const std::map<RingId, const EvkMap<T>*>&);                                                  \
  extern template std::map<RingId, EvkMap<T>> ReceiveMultiRingEvkMap(                              \
      const MultiRingParameterFile<T>&, const std::vector<std::string>&);

TALVORN_TRANSFER_EXTERN(uint32_t)
TALVORN_TRANSFER_EXTERN(uint64_t)
#undef TALVORN_TRANSFER_EXTERN

}  // namespace talvorn
