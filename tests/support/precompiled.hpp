#pragma once

// The production precompiled header and GoogleTest, which every test file includes.

#include "base/precompiled.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
