/*
 * The edit list of an AVIF image sequence, read from the file's boxes.
 *
 * libavif before 1.1 does not report how often a sequence repeats. The ISO base
 * media file keeps it in the edit list of the track: bit 0 of the "elst"
 * box's flags says that the edits repeat. This reader walks the top-level
 * boxes to "moov", takes the colour track as libavif does (the first "trak"
 * with an "av01" sample entry and no "auxl" track reference, so not the
 * alpha track), and reads its "edts"/"elst" box.
 *
 * Every box is checked against the box that holds it: 32-bit sizes, 64-bit
 * sizes (size 1) and size 0 (up to the end of the holder) are accepted, a
 * size smaller than its header or larger than the room left ends the walk
 * of that level. The walk follows a fixed path of at most six levels, and
 * each box is at least 8 bytes, so it ends after a bounded number of steps.
 * An "elst" box must be version 0 or 1 and hold all the entries it counts;
 * anything else counts as no edit list.
 */

#include "avifeditlist.h"

#include <QtEndian>

#include <initializer_list>
#include <optional>

namespace {

constexpr quint32 fourCC(const char (&tag)[5])
{
    return quint32(uchar(tag[0])) << 24 | quint32(uchar(tag[1])) << 16 | quint32(uchar(tag[2])) << 8
            | quint32(uchar(tag[3]));
}

// Bytes [begin, end) of the file.
struct Span
{
    qint64 begin;
    qint64 end;
    qint64 size() const { return end - begin; }
};

struct Box
{
    quint32 type = 0;
    Span content{ 0, 0 };
};

// Reads the boxes held in one span, one after the other.
class BoxWalker
{
public:
    BoxWalker(const uchar *file, Span span) : m_file(file), m_span(span), m_at(span.begin) { }

    // The next box; false at the end of the span or at a box that does not
    // fit in it.
    bool next(Box *box)
    {
        const qint64 room = m_span.end - m_at;
        if (room < 8)
            return false;
        const uchar *header = m_file + m_at;
        quint64 size = qFromBigEndian<quint32>(header);
        qint64 headerSize = 8;
        if (size == 1) {
            if (room < 16)
                return false;
            size = qFromBigEndian<quint64>(header + 8);
            headerSize = 16;
        } else if (size == 0) {
            size = quint64(room);
        }
        if (size < quint64(headerSize) || size > quint64(room))
            return false;
        box->type = qFromBigEndian<quint32>(header + 4);
        box->content = { m_at + headerSize, m_at + qint64(size) };
        m_at += qint64(size);
        return true;
    }

private:
    const uchar *m_file;
    Span m_span;
    qint64 m_at;
};

std::optional<Span> findChild(const uchar *file, Span span, quint32 type)
{
    BoxWalker walker(file, span);
    Box box;
    while (walker.next(&box)) {
        if (box.type == type)
            return box.content;
    }
    return std::nullopt;
}

std::optional<Span> findPath(const uchar *file, Span span, std::initializer_list<quint32> path)
{
    std::optional<Span> found = span;
    for (const quint32 type : path) {
        found = findChild(file, *found, type);
        if (!found)
            break;
    }
    return found;
}

bool hasAv01SampleEntry(const uchar *file, Span track)
{
    const std::optional<Span> descriptions = findPath(
            file, track, { fourCC("mdia"), fourCC("minf"), fourCC("stbl"), fourCC("stsd") });
    // Version, flags and entry count come before the sample entries.
    constexpr qint64 FullBoxAndCount = 8;
    if (!descriptions || descriptions->size() < FullBoxAndCount)
        return false;
    return findChild(file, { descriptions->begin + FullBoxAndCount, descriptions->end },
                     fourCC("av01"))
            .has_value();
}

bool isAuxiliaryTrack(const uchar *file, Span track)
{
    return findPath(file, track, { fourCC("tref"), fourCC("auxl") }).has_value();
}

bool editListPlaysOnce(const uchar *file, Span track)
{
    const std::optional<Span> list = findPath(file, track, { fourCC("edts"), fourCC("elst") });
    constexpr qint64 FullBoxAndCount = 8;
    if (!list || list->size() < FullBoxAndCount)
        return false;
    const uchar *content = file + list->begin;
    const int version = content[0];
    const quint32 flags = qFromBigEndian<quint32>(content) & 0xFFFFFF;
    if (version > 1)
        return false;
    // Segment duration, media time and rate: 32-bit times in version 0,
    // 64-bit ones in version 1.
    const qint64 entrySize = version == 0 ? 12 : 20;
    const quint64 entries = qFromBigEndian<quint32>(content + 4);
    if (entries * quint64(entrySize) > quint64(list->size() - FullBoxAndCount))
        return false;
    constexpr quint32 RepeatFlag = 1;
    return !(flags & RepeatFlag);
}

} // namespace

bool colourTrackPlaysOnce(const uchar *file, qint64 size)
{
    if (!file || size <= 0)
        return false;
    const std::optional<Span> movie = findChild(file, { 0, size }, fourCC("moov"));
    if (!movie)
        return false;
    BoxWalker walker(file, *movie);
    Box box;
    while (walker.next(&box)) {
        if (box.type == fourCC("trak") && hasAv01SampleEntry(file, box.content)
            && !isAuxiliaryTrack(file, box.content))
            return editListPlaysOnce(file, box.content);
    }
    return false;
}
