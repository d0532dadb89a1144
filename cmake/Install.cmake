# What `cmake --install` places: the two programs, the desktop entry, the program's icon in
# the hicolor theme (the SVG and PNGs rendered from it at build time), the man pages and the
# bash completion of vevarari-cli. Paths follow GNUInstallDirs under CMAKE_INSTALL_PREFIX.
include(GNUInstallDirs)

set(VEVARARI_ICON_SIZES 16 22 24 32 48 64 128 256)
set(vevarari_icon_svg "${PROJECT_SOURCE_DIR}/res/icons/vevarari.svg")

if(TARGET vevarari-cli)
    install(TARGETS vevarari-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES "${PROJECT_SOURCE_DIR}/res/man/vevarari-cli.1"
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES "${PROJECT_SOURCE_DIR}/res/completion/vevarari-cli"
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()

if(TARGET vevarari)
    install(TARGETS vevarari RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES "${PROJECT_SOURCE_DIR}/res/man/vevarari.1"
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES "${PROJECT_SOURCE_DIR}/res/desktop/vevarari.desktop"
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES "${vevarari_icon_svg}"
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

    # The PNG sizes, rendered from the SVG by a small Qt program (Qt's SVG image plugin,
    # the one the window's icons need anyway).
    find_package(Qt6 REQUIRED COMPONENTS Gui)
    add_executable(vv_render_icon "${PROJECT_SOURCE_DIR}/res/desktop/render_icon.cpp")
    target_link_libraries(vv_render_icon PRIVATE Qt6::Gui)
    set(icon_dir "${PROJECT_BINARY_DIR}/icons")
    set(icon_pngs "")
    foreach(size IN LISTS VEVARARI_ICON_SIZES)
        list(APPEND icon_pngs "${icon_dir}/${size}.png")
    endforeach()
    add_custom_command(
        OUTPUT ${icon_pngs}
        COMMAND ${CMAKE_COMMAND} -E make_directory "${icon_dir}"
        # (an instrumented build must not fail on the leak report of Qt's start-up)
        COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
                $<TARGET_FILE:vv_render_icon> "${vevarari_icon_svg}" "${icon_dir}"
                ${VEVARARI_ICON_SIZES}
        DEPENDS vv_render_icon "${vevarari_icon_svg}"
        COMMENT "Rendering the program icon in the hicolor sizes"
        VERBATIM)
    add_custom_target(vevarari_icons ALL DEPENDS ${icon_pngs})
    foreach(size IN LISTS VEVARARI_ICON_SIZES)
        install(FILES "${icon_dir}/${size}.png"
                DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
                RENAME vevarari.png)
    endforeach()
endif()
