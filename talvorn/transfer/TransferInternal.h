// The wire-tag envelope, and the pieces of the file helpers that their
// sources share and tests call directly (hidden names, the directory
// receiver's steps); the public send, receive and file functions are their
// only users inside the library. Not installed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "talvorn/transfer/ClaimBudget.h"
#include "talvorn/transfer/Transfer.h"
#include "talvorn/wire/CommonArchive.h"

namespace talvorn::transfer_internal {

// Short names for the codecs in the send and receive templates.
inline constexpr WireSerializer kCereal = WireSerializer::kCereal;
inline constexpr WireSerializer kProto = WireSerializer::kProto;

// A parsed tag.
struct WireTag {
  WireSerializer serializer;
  WireKind kind;
  uint32_t index;
};

// An unwrapped envelope.
struct UnwrappedWire {
  uint32_t index;
  std::string body;
};

// serializer, kind, index (least significant byte first), then `body`
// unchanged. One allocation of body.size() + 6 bytes. Validates nothing.
std::string WrapWireTag(WireSerializer serializer, WireKind kind, uint32_t index,
                        const std::string& body);

// Reads the tag, leaves the body alone. Checks, in this order:
//   fewer than 6 bytes     "ParseWireTag: input too short for a wire tag"
//   byte 0 above 1         "ParseWireTag: invalid serializer byte"
//   byte 1 above 5         "ParseWireTag: invalid kind byte"
// Exactly 6 bytes pass (an empty body).
WireTag ParseWireTag(const std::string& envelope);

// ParseWireTag's checks, then:
//   serializer not `serializer`   "UnwrapWireTag: serializer doesn't match"
//   kind not `kind`               "UnwrapWireTag: wire kind doesn't match"
// Returns the index and a copy of bytes 6 to the end.
UnwrappedWire UnwrapWireTag(WireSerializer serializer, WireKind kind, const std::string& envelope);

// Reads [begin, end) in place: the body of an envelope, without a copy; an
// archive over it lends its word vectors.
class ViewStreambuf : public detail::LendingStreambuf {
 public:
  ViewStreambuf(const char* begin, const char* end) {
    char* b = const_cast<char*>(begin);  // the get area is only read
    setg(b, b, const_cast<char*>(end));
  }

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
};

// Appends the 6 tag bytes to `out`.
void AppendWireTag(std::string& out, WireSerializer serializer, WireKind kind, uint32_t index);

// UnwrapWireTag's checks; returns the tag's index.
uint32_t CheckWireTag(WireSerializer serializer, WireKind kind, const std::string& envelope);

// The send frame: the tag, then `write(stream, record)` into the same string
// stream. Its buffer starts with room for the tag, the record's
// `payload_bytes` of words or values and a margin for the fields around
// them, so the body is written once and not copied again. The bytes are
// WrapWireTag(serializer, kind, index, body).
template <typename Record, typename Writer>
std::string SendFrame(WireSerializer serializer, WireKind kind, uint32_t index,
                      const Record& record, size_t payload_bytes, Writer&& write) {
  std::string buffer;
  buffer.reserve(kWireTagBytes + payload_bytes + payload_bytes / 256 + 4096);
  AppendWireTag(buffer, serializer, kind, index);
  std::stringstream stream(std::move(buffer),
                           std::ios::in | std::ios::out | std::ios::binary | std::ios::ate);
  write(stream, record);
  return std::move(stream).str();
}

// The receive frame: UnwrapWireTag's checks with the flavour's serializer
// and kind, then `read(stream)` over a stream that holds exactly the body.
// Returns the tag's index and the record.
template <typename Reader>
auto ReceiveFrame(WireSerializer serializer, WireKind kind, const std::string& envelope,
                  Reader&& read) {
  const uint32_t index = CheckWireTag(serializer, kind, envelope);
  ViewStreambuf body(envelope.data() + kWireTagBytes, envelope.data() + envelope.size());
  std::istream stream(&body);
  auto record = read(stream);
  return std::pair<uint32_t, decltype(record)>(index, std::move(record));
}

// Reads the body [begin, end) with its words in place and returns
// build(record) for the record read: a binary archive through
// `cereal_in_place(stream)`, a protobuf body through
// `proto_in_place(begin, end)` or, where that declines (ProtoReader.h),
// through `proto(stream)`, whose record owns its words. build takes the
// record as an rvalue.
template <typename CerealInPlace, typename ProtoInPlace, typename Proto, typename Build>
auto BuildFromBody(WireSerializer serializer, const char* begin, const char* end,
                   CerealInPlace&& cereal_in_place, ProtoInPlace&& proto_in_place, Proto&& proto,
                   Build&& build) {
  ViewStreambuf body(begin, end);
  std::istream stream(&body);
  if (serializer == kCereal) return build(cereal_in_place(stream));
  if (auto record = proto_in_place(begin, end)) return build(std::move(*record));
  return build(proto(stream));
}

// fn(i) for every i in [0, count), spread over ForEachChunkParallel's
// workers (at most the processor's count and never more than count), all
// joined before it returns. The callers make every refusal before, so fn
// can only fail to allocate: the exception of the lowest i that threw is
// rethrown after the join.
void ForEachEntryInParallel(size_t count, const std::function<void(size_t)>& fn);

// The one profile of `file` whose parameter has log2 degree `log_degree`
// and then identifier `id` (the identifier is computed only where the degree
// matches). A second match fails with "ReceiveMultiRingEvkMap: ambiguous
// parameter profile" (the rest is not examined), none with
// "ReceiveMultiRingEvkMap: no matching parameter profile".
template <typename T>
const ParameterFile<T>& FindWireParameter(const MultiRingParameterFile<T>& file, uint32_t id,
                                          uint8_t log_degree);

// rename(from, to) unless something is at `to` (renameat2 with
// RENAME_NOREPLACE): 0, or the errno (EEXIST when `to` is taken).
int RenameWithoutReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// The hidden names of the file helpers, `name` being a file name without
// directory: ".", a base of at least one byte, the marker, and exactly the
// three fields the library writes, "<pid>-<count>-<clock>" (each 1 to 16
// lowercase hexadecimal digits). A name is recognised by its last marker:
// a user's file whose name merely holds a marker is an ordinary file. No
// name is both a temporary and a claim: each ends with its own marker's
// fields. IsTemporaryFileName: whether `name` is a temporary of
// WriteBytesToFile (marker ".talvorn-tmp."), which the receiver skips and
// the writer refuses as a target.
bool IsTemporaryFileName(const std::string& name);

// A new claim name for the file named `name`, in the same directory:
// ".<name>.talvorn-claim.<pid>-<count>-<clock>" (hex numbers), or, where
// that would pass `name_limit` bytes (the file system's longest name),
// ".<hash>.talvorn-claim.<pid>-<count>-<clock>" with a 64-bit hash of the
// name in 16 hex digits. A claim name (marker ".talvorn-claim.") gives a
// claim name of the same base, so claims taken over and over do not grow;
// that is the only place a claim is told by its name: the receiver takes a
// claim in by its lock, whatever its name.
std::string ClaimNameFor(const std::string& name, size_t name_limit);

// The longest file name the file system of `dir` takes (NAME_MAX where it
// does not say).
size_t NameLimit(const std::filesystem::path& dir);

// Reads fd from its offset to its end into `out`; false on a read error.
// Room for the file's size is made first: a file too large to hold throws
// std::bad_alloc (std::length_error past the string's largest size).
bool ReadWholeFile(int fd, std::string& out);

// A regular file of a directory listing, as the directory receiver holds
// it: moved to `claim` and read into `content`, or left at `path` because
// the move was refused (`refusal`, an errno; `claim` empty). While it is
// claimed, `held` is the file open with an exclusive flock, which tells
// every other call that the claim's owner is alive; the kernel drops it
// when the owner closes it or dies. `held` keeps one claim of the process's
// budget until it is closed.
struct ListedFile {
  std::filesystem::path path;   // the name it was listed under
  std::filesystem::path claim;  // the claim name this call holds it under
  ClaimDescriptor held;
  std::string content;
  int refusal = 0;
};

// The claim name to move a listed file named `name` to (ClaimNameFor; tests
// give their own).
using ClaimNamer = std::function<std::string(const std::string& name, size_t name_limit)>;

// Run between the look at a listed entry that finds a regular file there
// (lstat) and its open, with the entry's path; tests replace the entry in
// that window. Empty: nothing runs.
using OpenProbe = std::function<void(const std::filesystem::path& path)>;

// The first step of ReceiveFilesFromDir after the listing: takes in, looking
// at the paths in order from the call's starting place round to it
// (ClaimReservation::StartingPlace: the first path for a call alone), a batch
// of the paths that are regular files and not temporary files of
// WriteBytesToFile, as many as the claims `reservation` holds once it has
// grown toward the listing (ClaimReservation::Grow: its share of the budget
// all calls of the process share, all together at most 256 claims and no more
// than a quarter of the descriptors the process has free, those its calls
// hold counted free; at least the one it holds). An empty list returns
// nothing at once: nothing is counted or looked at, no worker started. The
// paths after the batch is full, in that order, are not looked at. Skipped:
// entries that no longer exist, files whose lock another call holds (its own
// claims, or files it is claiming), files this caller may not open (EACCES,
// EPERM), files under another program's lease (EWOULDBLOCK), sockets and
// devices put in place of a listed file (ENXIO, ENODEV), and files beyond
// what the process can hold open. Each file is opened and locked, then moved
// to a claim name of this call (`claim_name_for`; a name that is taken is
// never replaced, another is drawn); a name given to another file between the
// open and the move gives that file back. The claims are read in rounds, side
// by side where their content is worth a worker: a file whose content cannot
// be held (its allocation fails) is put back under its name, left out, and
// its place in the batch goes to the paths after it. Returns the files
// claimed and read and those whose move was refused, in the order of `paths`,
// each claimed one still locked and keeping its claim of the budget: no more
// descriptors than the batch are held at once, and what the reservation keeps
// goes back as it goes. Nothing is removed. A file that cannot be read, or
// whose open fails otherwise, ends the process with ReadBytesFromFile's
// message for the first such path looked at, every claim put back first
// (PutBackListedFiles); any exception puts every claim back before it leaves.
// The overload without a reservation makes one and takes its first claim
// (ClaimReservation::TakeFirst, which may wait for the process's other calls;
// a caller holding the files of an earlier call must not wait on them).
std::vector<ListedFile> ReadListedFiles(ClaimReservation& reservation,
                                        const std::vector<std::string>& paths,
                                        const ClaimNamer& claim_name_for = ClaimNameFor,
                                        const OpenProbe& before_open = {});
std::vector<ListedFile> ReadListedFiles(const std::vector<std::filesystem::path>& paths,
                                        const ClaimNamer& claim_name_for = ClaimNameFor,
                                        const OpenProbe& before_open = {});

// The second step: unlinks each claim and returns the contents of exactly
// those unlinked, in order (moved out of `files`); room for them is made
// first, so a failed allocation (std::bad_alloc, every claim put back)
// loses nothing. A claim that another consumer took over since the read
// is that consumer's. A claim whose unlink fails is put back, its file
// unreturned; when nothing was removed, the first refusal or failure in
// order is thrown as std::filesystem::filesystem_error ("cannot remove",
// the listed path, the errno). Clears every claim of `files`; the lock (and
// the claim of the budget) of each one not unlinked is dropped at once,
// those of the claims unlinked as the function returns or throws, so that
// the files removed and not yet returned never outnumber the budget.
std::vector<std::string> RemoveReadFiles(std::vector<ListedFile>& files);

// Both steps: ReceiveFilesFromDir after its listing.
std::vector<std::string> ReceiveListedFiles(const std::vector<std::filesystem::path>& paths);

// The entries of `dir` a call may take in, in the system's order, each as
// `dir` joined with its name: those the listing gives as regular files (or
// of a type it does not tell), whose name is not of the temporary form.
// Listed through one ClaimDescriptor, closed before it returns. A directory
// that cannot be opened or read throws std::filesystem::filesystem_error,
// as the standard directory iterator does ("directory iterator cannot open
// directory", "directory iterator cannot advance"; the path and errno).
std::vector<std::string> ListTakeableEntries(const std::string& dir);

// ReceiveFilesFromDir: its first claim (waited for where the process's other
// calls hold the budget), the listing with it, then both steps, with thread
// cancellation held off until it returns.
std::vector<std::string> ReceiveDirectory(const std::string& dir);

// Moves each claim of `files` back to the name it was listed under, with
// no replace: a claim whose name has been taken again meanwhile (a writer
// wrote it anew) stays under its claim name, where a later call takes it
// in like any other file. Clears every claim of `files` and drops its lock
// after the move.
void PutBackListedFiles(std::vector<ListedFile>& files);

}  // namespace talvorn::transfer_internal
