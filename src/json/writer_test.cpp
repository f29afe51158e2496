#include "json/json.h"

#include <gtest/gtest.h>
