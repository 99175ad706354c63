# Run by `cmake --install`: writes the environment drop-ins that put our
# plug-in directory ahead of Qt's on QT_PLUGIN_PATH, for the prefix of this
# install. VEXO_PLUGIN_ROOT: the directory holding imageformats/, relative
# to the prefix; VEXO_DROPIN_WORK: a scratch directory in the build tree.

set(root "${CMAKE_INSTALL_PREFIX}/${VEXO_PLUGIN_ROOT}")
# Installs into different prefixes may run at the same time.
string(MD5 tag "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(work "${VEXO_DROPIN_WORK}/${tag}")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(sysconf "/etc")
else()
    set(sysconf "${CMAKE_INSTALL_PREFIX}/etc")
endif()
string(CONCAT purpose "Qt 6 programs search the vexo image-format plug-ins ahead of Qt's own\n"
                      "# directory, which may hold another reader for the same format (TGA).")

file(WRITE "${work}/60-vexo-imageformats.conf"
     "# ${purpose}\nQT_PLUGIN_PATH=${root}\${QT_PLUGIN_PATH:+:\$QT_PLUGIN_PATH}\n")
file(WRITE "${work}/vexo-imageformats.sh"
     "# ${purpose}\n"
     "case \":\${QT_PLUGIN_PATH}:\" in\n"
     "    *\":${root}:\"*) ;;\n"
     "    *) export QT_PLUGIN_PATH=\"${root}\${QT_PLUGIN_PATH:+:\$QT_PLUGIN_PATH}\" ;;\n"
     "esac\n")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/environment.d" TYPE FILE
     FILES "${work}/60-vexo-imageformats.conf")
file(INSTALL DESTINATION "${sysconf}/profile.d" TYPE FILE FILES "${work}/vexo-imageformats.sh")
file(REMOVE_RECURSE "${work}")

if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    message(STATUS "Qt programs find the plug-ins through QT_PLUGIN_PATH=${root}: systemd reads "
                   "environment.d only from /usr/lib and /etc, login shells profile.d only from /etc; "
                   "link the drop-ins there or set QT_PLUGIN_PATH yourself.")
endif()
