#pragma once

#include <string>

namespace motrek {

// The tool's command line, as the run and its report keep it.
struct Options {
  std::string db;       // -db: the old database
  std::string o;        // -o: the program directory of the new application
  bool b = false;       // -b: make or restore the backup copy
  bool i = false;       // -i: photos and documents only
  bool ni = false;      // -ni: everything but photos and documents
  bool check = false;   // -check: check what the import would do, writing nothing
  bool verify = false;  // -verify: hold the target of an import against the old databases
};

}  // namespace motrek
