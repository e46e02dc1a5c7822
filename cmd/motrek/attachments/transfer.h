#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/motrek/run/run.h"
#include "pkg/db/sqlite.h"

namespace motrek {

// Where the attachments of one kind of owner come from and go to.
struct OwnerKind {
  std::string_view old_table;  // the old owners; the attachments lie in old_table + "_ph"
  std::string_view photo_table;
  std::string_view doc_table;
  std::string_view doc_link;  // the document's link to its owner
};

// In the order the tables are transferred.
// clang-format off
inline constexpr OwnerKind kOwnerKinds[] = {
    {.old_table = "cars",    .photo_table = "cars",    .doc_table = "doccars",    .doc_link = "car"},
    {.old_table = "rbm",     .photo_table = "cars",    .doc_table = "doccars",    .doc_link = "car"},
    {.old_table = "drivers", .photo_table = "workers", .doc_table = "docworkers", .doc_link = "worker"},
};
// clang-format on

// The MIME type that makes an attachment a photo; anything else is a document.
inline constexpr std::string_view kPhotoMime = "image/jpeg";

// The threads for the image work on photos: as many as sys::WorkerCount() asks for, but no
// more than the memory this process can have lets work at once, each with the address space
// a thread takes besides. Fewer than two means none: the work then runs on the caller's thread.
int PhotoThreads();

// Moves the photos and documents of vehicles, special machines and staff from the old photo
// database into the target: a JPEG becomes a photo of the owner's record in "cars" or
// "workers", any other file a new record of "doccars" or "docworkers" with the file attached.
// Owners are found through run.ids. Logs the counts of both. A photo that cannot be stored
// is reported as a warning and passed over; any other failure throws sys::Failure and leaves
// what was transferred before it, committed. A missing photo database ends the run through
// run.log.Error, and so does a signal (between two attachments). The photo database is only read.
// The images are bounded and previewed on sys::WorkerCount() threads while this thread
// writes the target in the order of the photo database, so the rows, the storage and the log
// are the same whatever the count.
void TransferAttachments(RunState& run);

// What the attachments of an old table would become: photos stored, documents stored, and
// the photos the target would refuse ("cars_ph id 5: reason"); and how many of them have
// no owner in the correspondence.
struct AttachmentTally {
  int64_t photos = 0, documents = 0, no_owner = 0;
  std::vector<std::string> broken;
};

// The transfer of the attachments of the old table `old_table` ("cars", "rbm" or "drivers")
// out of the open photo database `photos`, writing nothing: the same listing and worker
// threads as TransferAttachments, and its image work as far as it can fail (db::CheckUpload), each
// result tallied instead of stored, so a photo counts as broken exactly when the import would
// refuse it. Throws sys::Failure when the attachments cannot be read.
void TallyAttachments(RunState& run, db::Conn& photos, std::string_view old_table,
                      AttachmentTally& tally);

// The photo database beside the old database `old_db_path`: every ".db" in the path, directory
// names included and in any letter case, replaced by ".photo" (".PHOTO" for ".DB").
std::string PhotoDbPath(std::string_view old_db_path);

// The photo database as the old program finds it on its case-insensitive disk: the file at
// PhotoDbPath when it exists, else the one in that directory whose name differs from it in
// letter case alone ("FLEET.DB" beside "fleet.Photo"; the first by name when several do);
// PhotoDbPath itself when there is none, for the message that says it is missing.
std::string FindPhotoDb(std::string_view old_db_path);

// The name an attachment is stored under: the last element of its source path (either
// separator counts), or "<table><id>.jpg" when that is empty.
std::string AttachmentName(std::string_view src_path, std::string_view table, std::string_view id);

// The extension of a file name with its dot ("a.tar.GZ" gives ".GZ"); "" without a dot.
std::string FileExt(std::string_view name);

// The date of a document as eight digits ("20190405") from the first ten bytes of the time it
// was changed, when they are a valid "yyyy-mm-dd" date; otherwise "".
std::string DocumentDate(std::string_view changed);

}  // namespace motrek
