#pragma once

#include <optional>
#include <string>

#include "cmd/motrek/observe/options.h"
#include "cmd/motrek/run/places.h"
#include "pkg/db/sqlite.h"

namespace motrek {

// Whether the file given by -db, open on `conn` at `path`, is an old database the import can
// read: the photo database given in its place, or a file of another program that lacks most
// of the old tables, is a Blocker, found by the import before it writes anything and by the
// dry run alike. A database that lacks only some tables or columns is no blocker here: the
// stages name each. Throws sys::Failure when the schema cannot be read.
std::optional<Blocker> SourceBlocker(db::Conn& conn, const std::string& path,
                                     const Options& options);

}  // namespace motrek
