// ambrix-helper-ui: the status icon, panel, pairing card and guides of a running helper, which
// starts it and tells it what to show over its control socket.
//
//   ambrix-helper-ui [--socket PATH]
//
// It ends when the helper's socket closes (the helper starts it again while it runs).

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstring>

#include "AmbrixHelper/interface/qt/InterfaceApp.hpp"

#ifdef AMBRIX_HAS_QT_DBUS
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#endif

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig keeps a cache for the life of the process on purpose; sanitized builds say so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

namespace {

// Whether a StatusNotifierWatcher with a host is on the session bus now. Qt settles whether it
// may use one at its first look and keeps that answer, so it is asked here on the bus.
bool statusNotifierHostPresent() {
#ifdef AMBRIX_HAS_QT_DBUS
  auto call = QDBusMessage::createMethodCall("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                             "org.freedesktop.DBus.Properties", "Get");
  call << QString("org.kde.StatusNotifierWatcher") << QString("IsStatusNotifierHostRegistered");
  const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 1000);
  if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
    return qvariant_cast<QDBusVariant>(reply.arguments().first()).variant().toBool();
#endif
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  QString socketPath = QString::fromStdString(ambrix::control::defaultSocketPath().string());
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
      socketPath = QString::fromLocal8Bit(argv[++i]);
    } else if (std::strcmp(argv[i], "--help") == 0) {
      std::puts("usage: ambrix-helper-ui [--socket PATH]");
      return 0;
    }
  }
  QApplication application(argc, argv);
  application.setApplicationName("Ambrix Helper");
  application.setQuitOnLastWindowClosed(false);  // closing a window leaves the icon
  application.setWindowIcon(QIcon::fromTheme("ambrix-helper"));

  ambrix::ui::InterfaceApp app;
  if (!app.helper().connectTo(socketPath)) {
    std::fprintf(stderr, "ambrix-helper-ui: no helper answers at %s\n", socketPath.toLocal8Bit().constData());
    return 1;
  }
  QObject::connect(&app.helper(), &ambrix::ui::HelperConnection::disconnected, &application, [] {
    QApplication::exit(0);
  });
  QObject::connect(&app.helper(), &ambrix::ui::HelperConnection::problem, &application, [](const QString& text) {
    std::fprintf(stderr, "ambrix-helper-ui: %s\n", text.toLocal8Bit().constData());
  });
  // Qt takes up a StatusNotifierWatcher only when it is there at start: while there is no status
  // area, look again now and then, and when a watcher appears end so that the helper starts a new
  // interface that uses it. An XEmbed tray Qt takes up by itself whenever it appears, so that one
  // asks for no new interface (which would close the windows open now).
  QTimer trayWatch;
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    std::fprintf(stderr, "ambrix-helper-ui: this desktop shows no status icons; use “ambrix-helper show”\n");
    trayWatch.setInterval(10000);
    QObject::connect(&trayWatch, &QTimer::timeout, &application, [] {
      if (!statusNotifierHostPresent()) return;
      std::fprintf(stderr, "ambrix-helper-ui: a status area appeared; starting again to show the icon\n");
      QApplication::exit(0);
    });
    if (QGuiApplication::platformName() != "offscreen") trayWatch.start();
  }
  app.showIcon();
  // With no status area no icon can open the panel: it is shown as a window of its own.
  if (!QSystemTrayIcon::isSystemTrayAvailable() && QGuiApplication::platformName() != "offscreen")
    app.open(ambrix::control::Window::panel);
  return QApplication::exec();
}
