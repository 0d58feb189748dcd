# brintle-speech paste and hotkey through the desktop portals, against a
# Wayland display without a virtual keyboard and a portal service on a
# private D-Bus session bus that each test starts.
pkg_check_modules(WAYLANDSERVER IMPORTED_TARGET wayland-server)
find_program(BRINTLE_DBUS_DAEMON dbus-daemon)
if(TARGET brintle-speech AND WAYLANDSERVER_FOUND AND BRINTLE_DBUS_DAEMON)
  add_executable(test_portal ${CMAKE_CURRENT_LIST_DIR}/portal_test.cpp)
  target_include_directories(test_portal PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(test_portal PRIVATE brintle_runtime PkgConfig::WAYLANDSERVER nlohmann_json::nlohmann_json
    GTest::gtest_main)
  add_dependencies(test_portal brintle-speech)
  foreach(suite PortalPaste PortalHotkey)
    add_test(NAME portal.${suite} COMMAND test_portal --gtest_filter=${suite}.*)
    set_tests_properties(portal.${suite} PROPERTIES ENVIRONMENT "${BRINTLE_TEST_ENV}"
      LABELS "integration;portal" TIMEOUT 600)
  endforeach()
endif()
