// Linked into every binary of a ThreadSanitizer tree, the daemon that a
// black-box test starts with an environment of its own included: reports
// from inside libraries we do not build that are known to be false. Our own
// code gets no entry here.

extern "C" const char* __tsan_default_suppressions() {
  return
      // libdbus takes its connection lock and its bus lock in either order
      // on dbus_connection_close (an Avahi client closing its bus
      // connection); the cycle is inside libdbus itself.
      "deadlock:libdbus-1.so\n"
      // glibc's localtime_r and mktime re-read TZ (freeing and copying the
      // old value) under tzset_lock, a lock inside libc that ThreadSanitizer
      // cannot see; the daemon's scan threads call them at once.
      "race:tzset_internal\n"
      // Qt, GLib and OpenSSL are not built for ThreadSanitizer: the locks of
      // Qt's network thread and event dispatcher are invisible to it (the
      // companion's model runs on the main thread only).
      "race:libQt6Core.so\n"
      "race:libQt6Network.so\n"
      "race:libglib-2.0.so\n"
      "race:libcrypto.so\n"
      "race:libssl.so\n"
      "called_from_lib:libglib-2.0.so\n";
}
