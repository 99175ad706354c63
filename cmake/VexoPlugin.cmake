# vexo_add_plugin(KEY SOURCES ... [LIBRARIES ...] [ENGINE])
#
# Builds the image-format plug-in of the current directory as the module
# vexo_<KEY>.so in <build>/plugins/imageformats, with the shared frame and
# helpers compiled in, exporting only Qt's two plug-in entry points, and
# installs it into a plug-in directory of our own (see VexoPluginPath.cmake).
# With ENGINE, the plug-in loads its handler from the engine library that
# vexo_add_plugin_engine(KEY ...) builds, and building it builds the engine.
#
# vexo_add_plugin_engine(KEY SOURCES ... [LIBRARIES ...])
#
# Builds the engine of a plug-in (see common/pluginengine.h) as the module
# vexo_<KEY>_engine.so in the vexo-engines subdirectory beside the plug-ins,
# exporting only the two engine entry points, and installs it likewise
# beside the installed plug-in.

get_target_property(_vexo_qtpaths Qt6::qtpaths IMPORTED_LOCATION)
if(NOT _vexo_qtpaths)
    find_program(_vexo_qtpaths NAMES qtpaths6 qtpaths PATHS /usr/lib/qt6/bin)
endif()
execute_process(COMMAND "${_vexo_qtpaths}" --query QT_INSTALL_PLUGINS
                OUTPUT_VARIABLE _vexo_qt_plugins OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND "${_vexo_qtpaths}" --query QT_INSTALL_PREFIX
                OUTPUT_VARIABLE _vexo_qt_prefix OUTPUT_STRIP_TRAILING_WHITESPACE)
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT AND _vexo_qt_prefix)
    set(CMAKE_INSTALL_PREFIX "${_vexo_qt_prefix}" CACHE PATH "Install prefix" FORCE)
endif()
if(_vexo_qt_plugins AND _vexo_qt_prefix)
    file(RELATIVE_PATH _vexo_plugins_rel "${_vexo_qt_prefix}" "${_vexo_qt_plugins}")
else()
    set(_vexo_plugins_rel "lib/qt6/plugins")
endif()
set(VEXO_QT_IMAGEFORMATS_DIR "${_vexo_plugins_rel}/imageformats")
include(GNUInstallDirs)
set(VEXO_INSTALL_PLUGINDIR "${CMAKE_INSTALL_LIBDIR}/vexo/qt6-plugins/imageformats" CACHE STRING
    "Plug-in install directory, relative to the install prefix (Qt's own: ${VEXO_QT_IMAGEFORMATS_DIR})")
include(VexoPluginPath)
set(VEXO_PLUGIN_OUTPUT_DIR "${CMAKE_BINARY_DIR}/plugins/imageformats")
set(VEXO_EXPORTS_MAP "${CMAKE_CURRENT_LIST_DIR}/plugin-exports.map")
set(VEXO_ENGINE_EXPORTS_MAP "${CMAKE_CURRENT_LIST_DIR}/engine-exports.map")
set(VEXO_ENGINE_SUBDIR vexo-engines)

function(vexo_add_plugin key)
    cmake_parse_arguments(ARG "ENGINE" "" "SOURCES;LIBRARIES" ${ARGN})
    set(target vexo_${key})
    _vexo_add_module(${target} "${VEXO_EXPORTS_MAP}" "" SOURCES ${ARG_SOURCES} LIBRARIES ${ARG_LIBRARIES})
    if(ARG_ENGINE)
        add_dependencies(${target} vexo_${key}_engine)
    endif()
    set_property(GLOBAL APPEND PROPERTY VEXO_PLUGINS ${target})
endfunction()

function(vexo_add_plugin_engine key)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
    _vexo_add_module(vexo_${key}_engine "${VEXO_ENGINE_EXPORTS_MAP}" "/${VEXO_ENGINE_SUBDIR}"
                     SOURCES ${ARG_SOURCES} LIBRARIES ${ARG_LIBRARIES})
endfunction()

function(_vexo_add_module target exports_map subdir)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
    add_library(${target} MODULE ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE vexo_common Qt6::Core Qt6::Gui ${ARG_LIBRARIES})
    target_link_options(${target} PRIVATE "-Wl,--version-script=${exports_map}"
                        "-Wl,--exclude-libs,ALL")
    # Sanitizer runtimes (ours or a fuzzing engine's) are resolved from the program.
    if(NOT VEXO_SANITIZE AND NOT VEXO_BUILD_FUZZ)
        target_link_options(${target} PRIVATE "-Wl,--no-undefined")
    endif()
    set_target_properties(${target} PROPERTIES
        PREFIX ""
        LIBRARY_OUTPUT_DIRECTORY "${VEXO_PLUGIN_OUTPUT_DIR}${subdir}"
        LINK_DEPENDS "${exports_map}")
    install(TARGETS ${target} LIBRARY DESTINATION "${VEXO_INSTALL_PLUGINDIR}${subdir}")
endfunction()
