#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace sys {

// Starts `program` with `args` in `cwd` (this process's directory when empty), its standard
// streams on the inheritable handles `in`, `out` and `err`, with CreateProcessW's `flags` and,
// when `environment` is given, that wide environment block. Windows hands a child one command
// line, not a list: each argument is quoted as the C library's splitting gives it back. Fills
// `process` (its thread handle already closed) and returns 0, or the system's error code.
DWORD StartProcess(const std::wstring& program, const std::vector<std::wstring>& args,
                   const std::wstring& cwd, HANDLE in, HANDLE out, HANDLE err, DWORD flags,
                   std::wstring* environment, PROCESS_INFORMATION* process);

}  // namespace sys
