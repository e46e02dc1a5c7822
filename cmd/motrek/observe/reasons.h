#pragma once

// The reasons the run report gives: each a stable code that a program can match and a plain
// Russian sentence for the person who reads the report. The codes never change once given;
// the sentences may be reworded.

#include <string>
#include <string_view>

namespace motrek::report {

struct Reason {
  std::string code;  // "skip.empty_reference"
  std::string text;  // one sentence, ending with a full stop
};

// Why a copy dropped rows: the conversion that answered "SKIP" for the old column `column`.
Reason SkipReasonOf(std::string_view conversion, std::string_view column);

// A combo value without item in the combo `combo`: 0 is stored in its place.
Reason UnknownComboReason(std::string_view combo);

// A date that could not be read as one: it is stored as it was read.
Reason DateKeptReason();

// Why the run ended: from its final line, `message` ("ОШИБКА: ..."), and the signal that
// stopped it, `signal` ("" when none did).
Reason FailureReason(std::string_view message, std::string_view signal);

// Why a photo was not stored: from the reason the target's write gave (the codec's or the
// database's words).
Reason PhotoFailureReason(std::string_view reason);

}  // namespace motrek::report
