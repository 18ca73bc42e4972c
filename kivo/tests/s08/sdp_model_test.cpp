#include <gtest/gtest.h>
#include "kivo_sdp.h"
TEST(SdpModel, Placeholder) {}
