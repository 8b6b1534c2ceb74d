// The storage layer in one include.
#pragma once

#include "db/descriptor.h"
#include "db/engine.h"
#include "db/paging.h"
#include "db/query.h"
#include "db/value.h"
