# The desktop commands of brintle-speech on Wayland, against a private headless
# sway that each test starts and stops, with native Wayland test clients.
find_program(BRINTLE_SWAY sway)
find_program(BRINTLE_GRIM grim)
if(BRINTLE_SWAY AND TARGET brintle-speech)
  set(wl_gen ${CMAKE_BINARY_DIR}/wayland-protocols)
  add_custom_command(OUTPUT ${wl_gen}/xdg-shell-client-protocol.h ${wl_gen}/xdg-shell-protocol.c
    COMMAND ${CMAKE_COMMAND} -E make_directory ${wl_gen}
    COMMAND ${BRINTLE_WAYLAND_SCANNER} client-header /usr/share/wayland-protocols/stable/xdg-shell/xdg-shell.xml
      ${wl_gen}/xdg-shell-client-protocol.h
    COMMAND ${BRINTLE_WAYLAND_SCANNER} private-code /usr/share/wayland-protocols/stable/xdg-shell/xdg-shell.xml
      ${wl_gen}/xdg-shell-protocol.c VERBATIM)
  # The protocol code of the test clients (also used by bench/desktop_paste_latency).
  add_library(brintle_wayland_test_protocols STATIC
    ${wl_gen}/xdg-shell-protocol.c ${wl_gen}/virtual-keyboard-unstable-v1.c)
  target_include_directories(brintle_wayland_test_protocols PUBLIC ${wl_gen})
  target_link_libraries(brintle_wayland_test_protocols PUBLIC PkgConfig::WAYLANDDESKTOP)
  file(GLOB wl_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
  add_executable(test_wayland ${wl_tests})
  target_include_directories(test_wayland PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(test_wayland PRIVATE brintle_wayland_test_protocols brintle_platform brintle_platform_session
    brintle_runtime PkgConfig::PANELDRAW nlohmann_json::nlohmann_json GTest::gtest_main)
  add_dependencies(brintle_wayland_test_protocols brintle_platform_wayland)
  add_dependencies(test_wayland brintle-speech brintle-dictate)
  foreach(suite PasteWayland PasteWaylandDenied PasteWaylandNoKeyboard OverlayWayland HotkeyWayland ToggleWayland
      FocusWayland)
    add_test(NAME wayland.${suite} COMMAND test_wayland --gtest_filter=${suite}.*)
    set_tests_properties(wayland.${suite} PROPERTIES ENVIRONMENT "${BRINTLE_TEST_ENV}"
      LABELS "integration;wayland" TIMEOUT 600)
  endforeach()
  # Dictation end to end on sway: audio at real-time pace, recognised as it
  # comes (cores reserved for the recogniser as in tests/dictate).
  find_program(BRINTLE_PULSEAUDIO pulseaudio)
  if(BRINTLE_PULSEAUDIO AND TARGET brintle-speech-mlx)
    add_dependencies(test_wayland brintle-speech-mlx)
    foreach(suite SystemRecognizer ModelBackEnd)
      add_test(NAME wayland.dictate.${suite} COMMAND test_wayland --gtest_filter=DictateWayland.${suite})
      set_tests_properties(wayland.dictate.${suite} PROPERTIES ENVIRONMENT "${BRINTLE_TEST_ENV}"
        LABELS "integration;wayland;dictate;e2e" TIMEOUT 900 PROCESSORS 2)
    endforeach()
    set_tests_properties(wayland.dictate.ModelBackEnd PROPERTIES PROCESSORS 4)
  endif()
endif()
