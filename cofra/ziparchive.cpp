/*
 * Read-only ZIP archives over a QIODevice, through libzip.
 *
 * A random-access device is handed to libzip as a seekable source that
 * reads the device in place, from the position the device had when the
 * archive was created to its end. A sequential device cannot seek, and
 * ZIP needs its central directory at the end first, so its bytes are read
 * into memory in bounded chunks (up to MaxBufferedArchiveSize) and opened
 * from there.
 *
 * Only the root directory is listed: an entry name without a slash is a
 * file, the first component of a name with one is a directory. When names
 * repeat, the first entry in the central directory wins. An entry is opened
 * only when its uncompressed size, as the central directory states it, is
 * within the caller's bound. Its content is then inflated as it is read,
 * so memory follows what the reader asks for, not the entry's size; libzip
 * refuses data beyond the stated size and checks the checksum when the end
 * is reached. The entry's device seeks like a file: forward by inflating
 * the bytes in between, back by inflating the entry again from its start.
 */

#include "ziparchive.h"

#include <zip.h>

#include <algorithm>

namespace cofra {

namespace {

constexpr qint64 MaxBufferedArchiveSize = qint64(1) << 30;
constexpr qint64 BufferChunkSize = qint64(1) << 20;

} // namespace

// The device window libzip reads through.
struct ZipArchive::DeviceSource
{
    QIODevice *device = nullptr;
    qint64 start = 0;
    qint64 length = 0;
    qint64 offset = 0;
    zip_error_t error;

    DeviceSource() { zip_error_init(&error); }
    ~DeviceSource() { zip_error_fini(&error); }
    DeviceSource(const DeviceSource &) = delete;
    DeviceSource &operator=(const DeviceSource &) = delete;

    zip_int64_t read(void *data, zip_uint64_t size)
    {
        const qint64 wanted = qint64(std::min<zip_uint64_t>(size, zip_uint64_t(length - offset)));
        if (wanted <= 0)
            return 0;
        if (device->pos() != start + offset && !device->seek(start + offset)) {
            zip_error_set(&error, ZIP_ER_SEEK, 0);
            return -1;
        }
        const qint64 count = device->read(static_cast<char *>(data), wanted);
        if (count < 0) {
            zip_error_set(&error, ZIP_ER_READ, 0);
            return -1;
        }
        offset += count;
        return count;
    }

    zip_int64_t stat(void *data, zip_uint64_t size)
    {
        if (size < sizeof(zip_stat_t)) {
            zip_error_set(&error, ZIP_ER_INVAL, 0);
            return -1;
        }
        auto *st = static_cast<zip_stat_t *>(data);
        zip_stat_init(st);
        st->size = zip_uint64_t(length);
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
    }

    zip_int64_t seek(void *data, zip_uint64_t size)
    {
        const zip_int64_t target = zip_source_seek_compute_offset(
                zip_uint64_t(offset), zip_uint64_t(length), data, size, &error);
        if (target < 0)
            return -1;
        offset = target;
        return 0;
    }

    static zip_int64_t callback(void *userdata, void *data, zip_uint64_t size,
                                zip_source_cmd_t command)
    {
        auto *source = static_cast<DeviceSource *>(userdata);
        switch (command) {
        case ZIP_SOURCE_OPEN:
            source->offset = 0;
            return 0;
        case ZIP_SOURCE_READ:
            return source->read(data, size);
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_STAT:
            return source->stat(data, size);
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&source->error, data, size);
        case ZIP_SOURCE_SEEK:
            return source->seek(data, size);
        case ZIP_SOURCE_TELL:
            return source->offset;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(
                    ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                    ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                    ZIP_SOURCE_SUPPORTS, -1);
        default:
            zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }
};

void ZipArchive::ZipCloser::operator()(zip *archive) const
{
    zip_discard(archive);
}

ArchiveEntry::ArchiveEntry(const ZipArchive *archive, QString name, quint64 index, bool isFile)
    : m_archive(archive), m_name(std::move(name)), m_index(index), m_isFile(isFile)
{
}

std::unique_ptr<EntryStream> ArchiveEntry::open(qint64 maximumSize) const
{
    return m_isFile ? m_archive->openEntry(m_index, maximumSize) : nullptr;
}

const ArchiveEntry *ArchiveDirectory::entry(const QString &name) const
{
    const auto found = m_entries.constFind(name);
    return found == m_entries.cend() ? nullptr : &found.value();
}

ZipArchive::ZipArchive(QIODevice *device) : m_device(device) { }

ZipArchive::~ZipArchive() = default;

bool ZipArchive::open()
{
    if (m_zip)
        return true;
    if (!m_device || !m_device->isReadable() || !openArchive())
        return false;
    listRootDirectory();
    return true;
}

bool ZipArchive::openArchive()
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *source = nullptr;
    if (m_device->isSequential()) {
        while (m_bufferedBytes.size() < MaxBufferedArchiveSize) {
            const QByteArray chunk = m_device->read(BufferChunkSize);
            if (chunk.isEmpty())
                break;
            m_bufferedBytes += chunk;
        }
        if (m_bufferedBytes.size() >= MaxBufferedArchiveSize) {
            m_bufferedBytes.clear();
            zip_error_fini(&error);
            return false;
        }
        source = zip_source_buffer_create(m_bufferedBytes.constData(),
                                          zip_uint64_t(m_bufferedBytes.size()), 0, &error);
    } else {
        m_source = std::make_unique<DeviceSource>();
        m_source->device = m_device;
        m_source->start = m_device->pos();
        m_source->length = std::max<qint64>(0, m_device->size() - m_source->start);
        source = zip_source_function_create(&DeviceSource::callback, m_source.get(), &error);
    }
    if (source) {
        m_zip.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
        if (!m_zip)
            zip_source_free(source);
    }
    zip_error_fini(&error);
    return bool(m_zip);
}

void ZipArchive::listRootDirectory()
{
    const zip_int64_t count = zip_get_num_entries(m_zip.get(), 0);
    for (zip_int64_t index = 0; index < count; ++index) {
        const char *rawName = zip_get_name(m_zip.get(), zip_uint64_t(index), ZIP_FL_ENC_GUESS);
        if (!rawName)
            continue;
        const QString name = QString::fromUtf8(rawName);
        const qsizetype slash = name.indexOf(QLatin1Char('/'));
        const QString rootName = slash < 0 ? name : name.left(slash);
        if (rootName.isEmpty() || m_root.m_entries.contains(rootName))
            continue;
        m_root.m_entries.insert(rootName, ArchiveEntry(this, rootName, quint64(index), slash < 0));
    }
}

const ArchiveDirectory *ZipArchive::directory() const
{
    return m_zip ? &m_root : nullptr;
}

std::unique_ptr<EntryStream> ZipArchive::openEntry(quint64 index, qint64 maximumSize) const
{
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(m_zip.get(), index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)
        || st.size > zip_uint64_t(std::max<qint64>(0, maximumSize)))
        return nullptr;
    std::unique_ptr<EntryStream> stream(new EntryStream(m_zip.get(), index, qint64(st.size)));
    if (!stream->restart())
        return nullptr;
    // Unbuffered: every byte read is one the reader asked for.
    stream->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    return stream;
}

void EntryStream::FileCloser::operator()(zip_file *file) const
{
    zip_fclose(file);
}

EntryStream::EntryStream(zip *archive, quint64 index, qint64 size)
    : m_archive(archive), m_index(index), m_size(size)
{
}

EntryStream::~EntryStream() = default;

bool EntryStream::restart()
{
    m_file.reset(zip_fopen_index(m_archive, m_index, 0));
    m_inflated = 0;
    m_fault = !m_file;
    return !m_fault;
}

bool EntryStream::skip(qint64 count)
{
    char scratch[16384];
    while (count > 0) {
        const qint64 got = readData(scratch, std::min<qint64>(count, sizeof scratch));
        if (got <= 0)
            return false;
        count -= got;
    }
    return true;
}

bool EntryStream::seek(qint64 pos)
{
    if (pos < 0 || pos > m_size || (pos < m_inflated && !restart()) || !skip(pos - m_inflated))
        return false;
    return QIODevice::seek(pos);
}

qint64 EntryStream::readData(char *data, qint64 maxSize)
{
    if (m_fault)
        return -1;
    const zip_int64_t count =
            zip_fread(m_file.get(), data, zip_uint64_t(std::max<qint64>(maxSize, 0)));
    if (count < 0) {
        m_fault = true;
        return -1;
    }
    m_inflated += count;
    return count;
}

qint64 EntryStream::writeData(const char *, qint64)
{
    return -1;
}

bool EntryStream::readWithoutFault()
{
    if (!m_fault && m_inflated == m_size) {
        // At the end, libzip compares the size and the checksum.
        char extra;
        m_fault = zip_fread(m_file.get(), &extra, 1) != 0;
    }
    return !m_fault;
}

} // namespace cofra
