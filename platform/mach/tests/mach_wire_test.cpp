// Ports between processes.
#include <gtest/gtest.h>
