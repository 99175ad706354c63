// A read-only ZIP archive over a QIODevice: open it, look up an entry of the
// root directory by name, and read a file entry's content as a stream.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QIODevice>
#include <QString>

#include <memory>

struct zip;
struct zip_file;

namespace cofra {

class ZipArchive;

// The uncompressed content of a file entry as a read-only random-access
// device of the entry's stated size. Only what is read from it is inflated,
// so a reader that stops early never pays for the rest of the entry. Seeking
// forward inflates and drops the bytes in between; seeking back starts the
// entry over. It must not outlive its archive.
class EntryStream : public QIODevice
{
public:
    ~EntryStream() override;
    qint64 size() const override { return m_size; }
    bool seek(qint64 pos) override;

    // Whether the entry has read without a fault libzip could detect. Once
    // every byte of the entry has been read, this reads on to its end, so
    // that libzip checks the size and the checksum; an entry read only in
    // part is not inflated further for that.
    bool readWithoutFault();

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    friend class ZipArchive;
    struct FileCloser
    {
        void operator()(zip_file *file) const;
    };
    EntryStream(zip *archive, quint64 index, qint64 size);
    bool restart();
    bool skip(qint64 count);

    zip *m_archive;
    quint64 m_index;
    std::unique_ptr<zip_file, FileCloser> m_file;
    qint64 m_size;
    qint64 m_inflated = 0;
    bool m_fault = false;
};

// A file or directory directly below the archive's root.
class ArchiveEntry
{
public:
    const QString &name() const { return m_name; }
    bool isFile() const { return m_isFile; }

    // A stream over the content of a file entry, open for reading; null for
    // a directory, for an entry whose stated uncompressed size is larger
    // than maximumSize bytes (refused before anything is inflated), or for
    // one libzip cannot open.
    std::unique_ptr<EntryStream> open(qint64 maximumSize) const;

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
    struct ZipCloser
    {
        void operator()(zip *archive) const;
    };

    bool openArchive();
    void listRootDirectory();
    std::unique_ptr<EntryStream> openEntry(quint64 index, qint64 maximumSize) const;

    QIODevice *m_device;
    std::unique_ptr<DeviceSource> m_source;
    QByteArray m_bufferedBytes;
    std::unique_ptr<zip, ZipCloser> m_zip;
    ArchiveDirectory m_root;
};

} // namespace cofra
