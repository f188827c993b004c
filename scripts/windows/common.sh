# Shared by the Windows scripts: where the toolchain, the build and the Wine prefixes are.
here=${here:?}
LUMIVANE_WIN_PREFIX=${LUMIVANE_WIN_PREFIX:-/opt/lumivane-win64}
LUMIVANE_WIN_BUILD_DIR=${LUMIVANE_WIN_BUILD_DIR:-$here/build-win64}

# The Qt tarball to use: $LUMIVANE_QT_MINGW, else the shared one beside the checkout.
lumivane_qt_mingw_tarball() {
  local candidate
  for candidate in "${LUMIVANE_QT_MINGW:-}" "$here/../shared/toolchains/qt-6.4.2-mingw-w64.tar.xz"; do
    if [ -n "$candidate" ] && [ -f "$candidate" ]; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

# The version of everything built here, from the top CMakeLists.txt.
lumivane_version() {
  sed -n 's/^project(Lumivane VERSION \([0-9.]*\).*/\1/p' "$here/CMakeLists.txt"
}

# The installer the Windows build makes beside its runnable folder.
lumivane_windows_msi() {
  echo "$LUMIVANE_WIN_BUILD_DIR/lumivane-$(lumivane_version)-x64.msi"
}
