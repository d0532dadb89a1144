# What `cmake --install` places: the two programs, the desktop entry and the AppStream
# metadata under the application id, the program's icon in the hicolor theme (the SVG and
# PNGs rendered from it at build time), the man pages (compressed), the bash completion of
# vevarari-cli, and the copyright notice and change log in the documentation folder. Paths
# follow GNUInstallDirs under CMAKE_INSTALL_PREFIX.
include(GNUInstallDirs)

set(VEVARARI_ICON_SIZES 16 22 24 32 48 64 128 256)
set(vevarari_icon_svg "${PROJECT_SOURCE_DIR}/res/icons/vevarari.svg")
set(vevarari_doc_dir "${CMAKE_INSTALL_DATADIR}/doc/vevarari")

# Adds a build step that gzips `in` into `out` (-n: no name or time stamp in the header, so
# the result depends on the contents alone), as Debian wants man pages and change logs.
function(vevarari_gzip in out)
    get_filename_component(dir "${out}" DIRECTORY)
    add_custom_command(
        OUTPUT "${out}"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
        COMMAND sh -c "gzip -9n -c \"$1\" >\"$2\"" sh "${in}" "${out}"
        DEPENDS "${in}"
        VERBATIM)
    file(RELATIVE_PATH name "${PROJECT_BINARY_DIR}" "${out}")
    string(MAKE_C_IDENTIFIER "${name}" name)
    add_custom_target(vevarari_gz_${name} ALL DEPENDS "${out}")
endfunction()

function(vevarari_install_man page)
    vevarari_gzip("${PROJECT_SOURCE_DIR}/res/man/${page}" "${PROJECT_BINARY_DIR}/man/${page}.gz")
    install(FILES "${PROJECT_BINARY_DIR}/man/${page}.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

# The change log, in the form Debian's tools read: one entry for this version.
execute_process(COMMAND date -u -R -d "${VEVARARI_RELEASE_DATE} 12:00"
                OUTPUT_VARIABLE VEVARARI_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
configure_file("${PROJECT_SOURCE_DIR}/res/package/changelog.in" "${PROJECT_BINARY_DIR}/doc/changelog"
               @ONLY)
vevarari_gzip("${PROJECT_BINARY_DIR}/doc/changelog" "${PROJECT_BINARY_DIR}/doc/changelog.gz")
install(FILES "${PROJECT_SOURCE_DIR}/res/package/copyright" "${PROJECT_BINARY_DIR}/doc/changelog.gz"
        DESTINATION ${vevarari_doc_dir})

if(TARGET vevarari-cli)
    install(TARGETS vevarari-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    vevarari_install_man(vevarari-cli.1)
    install(FILES "${PROJECT_SOURCE_DIR}/res/completion/vevarari-cli"
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()

if(TARGET vevarari)
    install(TARGETS vevarari RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    vevarari_install_man(vevarari.1)
    install(FILES "${PROJECT_SOURCE_DIR}/res/desktop/${VEVARARI_APP_ID}.desktop"
            DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    configure_file("${PROJECT_SOURCE_DIR}/res/desktop/${VEVARARI_APP_ID}.metainfo.xml.in"
                   "${PROJECT_BINARY_DIR}/${VEVARARI_APP_ID}.metainfo.xml" @ONLY)
    install(FILES "${PROJECT_BINARY_DIR}/${VEVARARI_APP_ID}.metainfo.xml"
            DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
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
