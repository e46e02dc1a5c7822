#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace storage {

// The open units as "units.txt" holds them: decimal numbers joined by single line feeds.
// Parsing keeps, in order, every piece between line feeds that is a whole signed 64-bit
// decimal number (an optional sign, then digits only) and skips every other piece, such as
// an empty one or "12\r".
std::vector<int64_t> ParseUnits(std::string_view text);

// The text of "units.txt" for `units`: no line feed after the last number, and the empty
// text for no units.
std::string FormatUnits(const std::vector<int64_t>& units);

// Replaces the file "units.txt" at `path` with `text` whole or not at all: a list cut short
// by a full disk would send the next file into a closed unit, or to one that does not
// exist. A file already there keeps its mode; a new one gets 0755 less the umask. Throws
// sys::Failure with the file system's text.
void WriteUnitsFile(const std::string& path, std::string_view text);

}  // namespace storage
