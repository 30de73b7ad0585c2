# Stands in for a test of this folder when the build found no node: prints why it does not run,
# which ctest reports as a skipped test, or fails where the set-up installed everything
# (REQUIRE_TEST_TOOLS=1, set by scripts/test).
if("$ENV{REQUIRE_TEST_TOOLS}" STREQUAL "1")
  message(FATAL_ERROR "failed: ${WHY} (REQUIRE_TEST_TOOLS=1: the set-up installed everything)")
endif()
message("skipped: ${WHY}")
