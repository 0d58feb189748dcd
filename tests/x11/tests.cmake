# The desktop commands of brintle-speech (hotkey, paste, overlay) against a
# private Xvfb server that each test starts and stops.
find_program(BRINTLE_XVFB Xvfb)
find_program(BRINTLE_XDOTOOL xdotool)
if(BRINTLE_XVFB AND BRINTLE_XDOTOOL AND TARGET brintle-speech)
  add_executable(test_x11
    ${CMAKE_CURRENT_LIST_DIR}/hotkey_x11_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/paste_x11_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/overlay_x11_test.cpp)
  target_include_directories(test_x11 PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(test_x11 PRIVATE brintle_runtime PkgConfig::X11DESKTOP nlohmann_json::nlohmann_json
    GTest::gtest_main)
  add_dependencies(test_x11 brintle-speech)
  foreach(suite HotkeyX11 PasteX11 OverlayX11)
    add_test(NAME x11.${suite} COMMAND test_x11 --gtest_filter=${suite}.*)
    set_tests_properties(x11.${suite} PROPERTIES ENVIRONMENT "${BRINTLE_TEST_ENV}"
      LABELS "integration;x11" TIMEOUT 900)
  endforeach()
  # The test's own slow application (50 ms per key) and the flood of overlay
  # updates need a core beside the program they test.
  set_tests_properties(x11.PasteX11 x11.OverlayX11 PROPERTIES PROCESSORS 2)
endif()
