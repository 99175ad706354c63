# Which TGA reader a Qt program uses must not depend on chance. Qt's plug-in
# loader searches QT_PLUGIN_PATH first, then Qt's own plug-in directory, and
# walks each directory in the order the file system lists it; the first
# plug-in to claim a key keeps it. Qt's own TGA plug-in (libqtga.so, from
# Debian's qt6-image-formats-plugins) also claims "tga", so two TGA readers
# in one directory are picked by directory order.
#
# So the plug-ins go into a directory of our own, and two environment
# drop-ins put it first on QT_PLUGIN_PATH: one for systemd user sessions
# (lib/environment.d, which GNOME and Plasma sessions read) and one for login
# shells (etc/profile.d). Both name the directory under the prefix of the
# install that writes them. A packager who installs into Qt's own directory
# instead (-DVEXO_INSTALL_PLUGINDIR=...) gets no drop-ins, and the install
# warns when Qt's TGA plug-in is there already.

if(VEXO_INSTALL_PLUGINDIR STREQUAL VEXO_QT_IMAGEFORMATS_DIR)
    install(CODE "
        set(qt_tga \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VEXO_INSTALL_PLUGINDIR}/libqtga.so\")
        if(EXISTS \"\${qt_tga}\")
            message(WARNING \"\${qt_tga} is Qt's own TGA reader, beside ours: Qt uses whichever \"
                \"the directory lists first, so TGA files may be read by the narrower one. \"
                \"Install into our own plug-in directory instead (leave VEXO_INSTALL_PLUGINDIR at \"
                \"its default), which puts it ahead of Qt's on QT_PLUGIN_PATH.\")
        endif()")
else()
    get_filename_component(_vexo_plugin_root "${VEXO_INSTALL_PLUGINDIR}" DIRECTORY)
    install(CODE "
        set(VEXO_PLUGIN_ROOT \"${_vexo_plugin_root}\")
        set(VEXO_DROPIN_WORK \"${CMAKE_BINARY_DIR}/plugin-path-dropins\")")
    install(SCRIPT "${CMAKE_CURRENT_LIST_DIR}/plugin-path-dropins.cmake")
endif()
