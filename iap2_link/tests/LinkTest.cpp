#include <gtest/gtest.h>

#include "iap2_link/tests/LinkHarness.h"
