// The outside headers that the project's sources parse again and again: the
// standard library's common parts and the logging, RPC and message
// libraries. Compiled once for the sanitizer build's libraries
// (ZelkoPrecompiled.cmake). Only outside libraries belong here: a change to
// one of the project's own headers must rebuild only its users.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <spdlog/spdlog.h>
