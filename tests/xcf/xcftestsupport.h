// Helpers of the XCF tests: reading documents through the plug-in, the
// reader's log messages, and pixel comparisons that ignore the colour of
// fully transparent pixels.
#pragma once

#include "testsupport.h"
#include "xcfdocumentwriter.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QLoggingCategory>
#include <QStringList>

#include <algorithm>

namespace xcftest {

// Collects every message of the process while it lives, with the XCF
// category's debug messages enabled.
class MessageLog
{
public:
    MessageLog()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&MessageLog::handle);
        QLoggingCategory::setFilterRules(
                QStringLiteral("tova.imageformats.plugins.xcf.debug=true"));
    }
    ~MessageLog()
    {
        QLoggingCategory::setFilterRules(QString());
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    bool contains(const QString &text) const
    {
        return std::any_of(m_messages.begin(), m_messages.end(),
                           [&](const QString &m) { return m.contains(text); });
    }
    int count(const QString &text) const
    {
        return int(std::count_if(m_messages.begin(), m_messages.end(),
                                 [&](const QString &m) { return m.contains(text); }));
    }
    bool containsWarning(const QString &text) const
    {
        return std::any_of(m_warnings.begin(), m_warnings.end(),
                           [&](const QString &m) { return m.contains(text); });
    }
    const QStringList &messages() const { return m_messages; }

private:
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        if (!s_current)
            return;
        s_current->m_messages.append(message);
        if (type == QtWarningMsg)
            s_current->m_warnings.append(message);
    }
    static inline MessageLog *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    QStringList m_messages;
    QStringList m_warnings;
};

// The byte product of the reader: a * b / 255, rounded.
inline int xcfMul(int a, int b)
{
    const int t = a * b + 128;
    return (t + (t >> 8)) >> 8;
}

inline QImage readXcf(const QByteArray &bytes)
{
    return testsupport::readImage(bytes, "xcf");
}

inline QImage readXcf(const Document &document)
{
    return readXcf(writeDocument(document));
}

// Largest channel difference in 8-bit levels; colours of pixels that are
// fully transparent in both images are not compared. -1 for other sizes.
inline int visibleDifference(const QImage &a, const QImage &b)
{
    if (a.size() != b.size())
        return -1;
    const QImage ca = a.convertToFormat(QImage::Format_RGBA64);
    const QImage cb = b.convertToFormat(QImage::Format_RGBA64);
    int worst = 0;
    for (int y = 0; y < ca.height(); ++y) {
        const auto *pa = reinterpret_cast<const QRgba64 *>(ca.constScanLine(y));
        const auto *pb = reinterpret_cast<const QRgba64 *>(cb.constScanLine(y));
        for (int x = 0; x < ca.width(); ++x) {
            const QRgba64 p = pa[x];
            const QRgba64 q = pb[x];
            worst = std::max(worst, std::abs(int(p.alpha8()) - int(q.alpha8())));
            if (p.alpha() == 0 && q.alpha() == 0)
                continue;
            worst = std::max({ worst, std::abs(int(p.red8()) - int(q.red8())),
                               std::abs(int(p.green8()) - int(q.green8())),
                               std::abs(int(p.blue8()) - int(q.blue8())) });
        }
    }
    return worst;
}

} // namespace xcftest
