#pragma once

#include <string_view>

namespace sys {

// Whether `text` is exactly a calendar date written year-month-day with dashes
// ("2024-02-29"): four-digit year, month 01 to 12, a day that exists in that month and year.
bool IsCalendarDate(std::string_view text);

}  // namespace sys
