// A read-only ZIP archive over a QIODevice: open it, look up an entry of the
// root directory by name, and take a file entry's whole content.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <memory>

class QIODevice;
struct zip;

namespace cofra {

class ZipArchive;

// A file or directory directly below the archive's root.
class ArchiveEntry
{
public:
    const QString &name() const { return m_name; }
    bool isFile() const { return m_isFile; }

    // The whole uncompressed content of a file entry; a null byte array for
    // a directory, an entry larger than maximumSize bytes (refused before
    // anything is inflated), or data that cannot be read intact.
    QByteArray data(qint64 maximumSize) const;

private:
    friend class ZipArchive;
    ArchiveEntry(const ZipArchive *archive, QString name, quint64 index, bool isFile);

    const ZipArchive *m_archive;
    QString m_name;
    quint64 m_index;
    bool m_isFile;
};

class ArchiveDirectory
{
public:
    // The entry of that name, or null.
    const ArchiveEntry *entry(const QString &name) const;

private:
    friend class ZipArchive;
    QHash<QString, ArchiveEntry> m_entries;
};

// Reads an archive stored from the device's current position to its end.
// A random-access device is read in place; the bytes of a sequential device
// are buffered in memory. The device stays owned by the caller and must
// outlive the archive; destroying the archive releases everything else.
class ZipArchive
{
public:
    explicit ZipArchive(QIODevice *device);
    ~ZipArchive();
    ZipArchive(const ZipArchive &) = delete;
    ZipArchive &operator=(const ZipArchive &) = delete;

    // Opens the archive read-only; false when the device holds no readable
    // ZIP archive.
    bool open();

    // The root directory; null until open() has succeeded.
    const ArchiveDirectory *directory() const;

private:
    friend class ArchiveEntry;
    struct DeviceSource;
    struct ZipCloser {
        void operator()(zip *archive) const;
    };

    bool openArchive();
    void listRootDirectory();
    QByteArray readEntry(quint64 index, qint64 maximumSize) const;

    QIODevice *m_device;
    std::unique_ptr<DeviceSource> m_source;
    QByteArray m_bufferedBytes;
    std::unique_ptr<zip, ZipCloser> m_zip;
    ArchiveDirectory m_root;
};

} // namespace cofra
