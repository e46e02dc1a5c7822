#include "pkg/db/base.h"
