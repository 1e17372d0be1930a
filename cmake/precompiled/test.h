// The outside headers nearly every test source parses: the standard
// library's common parts, GoogleTest, and the logging, RPC and message
// libraries that the service's headers pull in. Compiled once, for every
// test target (ZelkoPrecompiled.cmake). Only outside libraries belong here:
// a change to one of the project's own headers must rebuild only its users.
#pragma once

#include "library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
