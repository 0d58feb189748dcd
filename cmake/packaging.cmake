# Install rules and the Debian package (CPack). Included at the end of the
# top-level CMakeLists.txt.
#
#   cmake --install build/release [--prefix /usr/local]
#     bin/brintle-speech-mlx, bin/brintle-speech, bin/brintle-dictate
#     /etc/xdg/autostart/brintle-dictate.desktop  (<prefix>/etc/xdg/... unless
#                                                  the prefix is /usr or /usr/local)
#     lib/systemd/user/brintle-dictate.service
#     share/icons/hicolor/{48x48,scalable}/apps/brintle-dictate.{png,svg}
#     share/doc/brintle-speech/{README.md,copyright}
#   cpack --config build/release/CPackConfig.cmake   -> brintle-speech_<v>_<arch>.deb
include(GNUInstallDirs)

set(BRINTLE_VERSION 0.1.0)
if(TARGET brintle_dictate)
  target_compile_definitions(brintle_dictate PRIVATE BRINTLE_VERSION="${BRINTLE_VERSION}")
endif()

foreach(prog brintle-speech-mlx brintle-speech brintle-dictate)
  if(TARGET ${prog})
    install(TARGETS ${prog} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
  endif()
endforeach()

if(TARGET brintle-dictate)
  # Both files depend on the prefix of the install (cpack installs with /usr,
  # a plain install with /usr/local or --prefix), so they are placed and
  # written when installing. The autostart entry goes where the XDG autostart
  # search finds it: /etc/xdg/autostart for the /usr and /usr/local prefixes,
  # <prefix>/etc/xdg/autostart otherwise. The systemd user unit goes to
  # <prefix>/lib/systemd/user (searched for /usr and /usr/local) and starts
  # the installed program by its full path.
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\" OR CMAKE_INSTALL_PREFIX STREQUAL \"/usr/local\")
      set(autostart_dir /etc/xdg/autostart)
    else()
      set(autostart_dir \"\${CMAKE_INSTALL_PREFIX}/etc/xdg/autostart\")
    endif()
    file(INSTALL DESTINATION \"\${autostart_dir}\" TYPE FILE
         FILES \"${CMAKE_SOURCE_DIR}/packaging/brintle-dictate.desktop\")
    set(BRINTLE_DICTATE_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/brintle-dictate\")
    string(MD5 prefix_key \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(unit \"${CMAKE_BINARY_DIR}/packaging/unit-\${prefix_key}/brintle-dictate.service\")
    configure_file(\"${CMAKE_SOURCE_DIR}/packaging/brintle-dictate.service\" \"\${unit}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\" TYPE FILE FILES \"\${unit}\")
  " COMPONENT programs)
endif()

install(FILES ${CMAKE_SOURCE_DIR}/packaging/brintle-dictate-48.png RENAME brintle-dictate.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48/apps COMPONENT programs)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/brintle-dictate.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT programs)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/brintle-speech COMPONENT programs)

# Debian package: shared-library dependencies from dpkg-shlibdeps, plus the
# data and programs that the commands use at run time.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brintle-speech)
set(CPACK_PACKAGE_VERSION ${BRINTLE_VERSION})
set(CPACK_PACKAGE_VENDOR "brintle")
set(CPACK_PACKAGE_CONTACT "brintle developers <dev@brintle.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Speech input for the desktop: local Qwen3-ASR recogniser, desktop helper and dictation host")
set(CPACK_PACKAGE_DESCRIPTION "brintle-speech-mlx recognises speech locally with a Qwen3-ASR model; \
brintle-speech dictates with PocketSphinx, watches the Shift double tap, types text and shows the \
dictation panel on X11; brintle-dictate joins them into dictation for the desktop session.")
# Installed with DESTDIR into the staging tree, so /etc lands in the package.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# xclip (X11) and wl-clipboard (Wayland) keep a dictated text on the
# clipboard when it cannot be typed.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pocketsphinx-en-us, xclip, wl-clipboard")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pulseaudio | pipewire-pulse")
set(CPACK_STRIP_FILES ON)
# Files under /etc are configuration files that the administrator may edit;
# the postrm removes what is left of them on purge.
if(TARGET brintle-dictate)
  file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "/etc/xdg/autostart/brintle-dictate.desktop\n")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles
      ${CMAKE_SOURCE_DIR}/packaging/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
include(CPack)
