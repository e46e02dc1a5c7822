#include "pkg/storage/storage.h"
