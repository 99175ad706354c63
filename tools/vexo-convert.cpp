// vexo-convert: converts pictures between any formats Qt's image I/O knows
// (ours included), prints what a reader finds in a file, and lists the
// formats of this process. The help text below is also the man page.

#include "imagefacts.h"
#include "pluginpath.h"
#include "samplepage.h"
#include "toolsupport.h"

#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QImageWriter>
#include <QJsonDocument>
#include <QMap>
#include <QRegularExpression>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <memory>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace vexotools;

namespace {

// Turns the command line into one of four modes: printing what a reader finds, listing formats, a
// sample page, or conversion. main prepares message handling, the application object and the
// allocation limit before any mode runs. Conversion reads the options into ConvertOptions, checks
// the output key, builds a list of Job and hands it to runJobs, whose worker threads each call
// convert. Workers print nothing: they return a JobResult, and only the main thread writes through
// out() and err(). The mode functions return these exit codes, and a usage error is reported
// before the first picture is converted.
enum ExitStatus { Done = 0, InputFailed = 1, UsageError = 2 };

constexpr int DefaultAllocationLimitMb = 2048;
// Upper bound accepted for --jobs; runJobs lowers the thread count further when there are fewer
// files.
constexpr int MaxJobs = 256;
// Largest side --resize and --max-size accept, 1048576 pixels.
constexpr int MaxSide = 1 << 20;

QTextStream &out()
{
    // Created on first use and shared by later calls. QTextStream buffers and does no locking, so
    // callers flush it themselves and stay on the main thread.
    static QTextStream stream(stdout);
    return stream;
}

QTextStream &err()
{
    // The stream is bound to diagnostics() once, at the first call. main runs
    // silenceLibraryOutput() before anything is printed here; keep that order. Worker threads must
    // not use it, as QTextStream does no locking.
    static QTextStream stream(diagnostics());
    return stream;
}

// Thrown-away messages: the plug-ins' logging and Qt's own warnings stay
// out of the way unless -v asks for them.
void quietMessageHandler(QtMsgType type, const QMessageLogContext &, const QString &)
{
    // Dropping the text must not let the process carry on after a fatal message.
    if (type == QtFatalMsg)
        std::abort();
}

// What one conversion run applies to each job. It is filled before the workers start and only read
// afterwards, so the threads share it without a lock.
struct ConvertOptions
{
    // Lower-case key. It is empty until runConvert fills it from --format, from the output suffix,
    // or with png for -o.
    QByteArray format;
    // -1 leaves the writer's own default in place, because writeImage calls setQuality only for 0
    // and above.
    int quality = -1;
    bool allFrames = false;
    // -1 means --frame was not given. A frame named in the input, as in cursor.ani[2], takes
    // precedence over this one.
    int frame = -1;
    QSize resize; // a side of 0 follows from the aspect ratio
    // 0 means no limit.
    int maxSize = 0;
};

// One input and where it goes. The output may be "-" for standard output, or hold %d when all
// frames are written.
struct Job
{
    InputName input;
    QString output;
};

// What a worker hands back to the main thread. The message is set only when ok is false, and
// already names the file concerned.
struct JobResult
{
    bool ok = false;
    QString message;
};

QString joinedKeys(const QList<QByteArray> &keys)
{
    QStringList names;
    for (const QByteArray &key : keys)
        names << QString::fromLatin1(key);
    return names.join(QLatin1Char(' '));
}

// An empty string when Qt can write `key`, else what is wrong with it.
QString writableFormatProblem(const QByteArray &key, const QString &origin)
{
    // The lists are asked of Qt at run time, so the accepted keys depend on the plug-ins this
    // process finds. The tests run from least to most known: no key at all, a writable key, a key
    // that can only be read, and lastly an unknown one. The origin tells the user which argument
    // the key was taken from.
    const QList<QByteArray> writable = QImageWriter::supportedImageFormats();
    if (key.isEmpty())
        return QStringLiteral("cannot tell the output format from %1: give --format KEY (writable "
                              "keys: %2)")
                .arg(origin, joinedKeys(writable));
    if (writable.contains(key))
        return QString();
    if (QImageReader::supportedImageFormats().contains(key))
        return QStringLiteral("format '%1' can be read but not written; writable keys: %2")
                .arg(QString::fromLatin1(key), joinedKeys(writable));
    return QStringLiteral("unknown format key '%1' (%2); writable keys: %3")
            .arg(QString::fromLatin1(key), origin, joinedKeys(writable));
}

QImage applyGeometry(const QImage &image, const ConvertOptions &options)
{
    QImage result = image;
    // A default QSize is -1 by -1, so without --resize this block is skipped. parseResize stores 0
    // for a side left open, and never 0 for both, so at least one side is there to derive the
    // other from.
    if (options.resize.width() > 0 || options.resize.height() > 0) {
        QSize target = options.resize;
        // For --resize x480 a 1600x1200 picture gets the width 1600 * 480 / 1200 = 640. The lower
        // bound of 1 keeps a very narrow picture from rounding to a side of 0, which would give a
        // null image.
        if (target.width() == 0)
            target.setWidth(
                    std::max(1, qRound(double(image.width()) * target.height() / image.height())));
        if (target.height() == 0)
            target.setHeight(
                    std::max(1, qRound(double(image.height()) * target.width() / image.width())));
        result = result.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    // Applied to the result of --resize, so the limit holds for the final size. With --max-size
    // 800 a 1600x1200 picture becomes 800x600, while one of 640x480 fails both tests and is left
    // alone.
    if (options.maxSize > 0
        && (result.width() > options.maxSize || result.height() > options.maxSize))
        result = result.scaled(options.maxSize, options.maxSize, Qt::KeepAspectRatio,
                               Qt::SmoothTransformation);
    return result;
}

QString frameTarget(const QString &output, int frame)
{
    // Works on a copy, as replace() changes the string in place. Each %d in the name is replaced,
    // and this is plain text replacement, not printf formatting: %03d contains no "%d" and stays
    // as it is.
    return QString(output).replace(QLatin1String("%d"), QString::number(frame));
}

bool writeImage(const QImage &image, const QString &target, const ConvertOptions &options,
                QString *error)
{
    // Declared before the writer so that it is destroyed after it; the writer keeps a pointer to
    // this device.
    QFile standardOutput;
    QImageWriter writer;
    // Setting the key explicitly makes it decide the format whatever the file name ends in, so
    // --format png with an output of picture.dat writes a PNG.
    writer.setFormat(options.format);
    if (target == QLatin1String("-")) {
        if (!standardOutput.open(stdout, QIODevice::WriteOnly)) {
            *error = QStringLiteral("cannot write to standard output");
            return false;
        }
        writer.setDevice(&standardOutput);
    } else {
        writer.setFileName(target);
    }
    if (options.quality >= 0)
        writer.setQuality(options.quality);
    if (writer.write(image))
        return true;
    *error = QStringLiteral("%1: %2").arg(
            target == QLatin1String("-") ? QStringLiteral("standard output") : target,
            writer.errorString());
    return false;
}

// Runs one job from opening to the last written frame, on a worker thread. It keeps everything in
// local objects and reports failures through the returned message, so several calls can run side
// by side.
JobResult convert(const Job &job, const ConvertOptions &options)
{
    JobResult result;
    const QString name = job.input.argument;
    OpenedInput input;
    QString error;
    if (!input.open(job.input, &error)) {
        // Both texts go into a single arg() call, so a % sequence inside the file name is not
        // taken for a placeholder.
        result.message = QStringLiteral("%1: %2").arg(name, error);
        return result;
    }
    QImageReader &reader = input.reader();
    // The frame given in the input name wins over --frame: cursor.ani[2] with --frame 5 converts
    // frame 2. With neither, the value stays -1.
    const int firstFrame = job.input.frame >= 0 ? job.input.frame : options.frame;
    if (!seekFrame(reader, firstFrame, &error)) {
        result.message = QStringLiteral("%1: %2").arg(name, error);
        return result;
    }
    // Qt returns 0 or a negative number when a handler cannot tell its frame count. The loop
    // condition then ignores the count and relies on canRead() alone to find the end.
    const int frames = reader.imageCount();
    int written = 0;
    // The body runs at least once, so a plain conversion writes exactly one picture and stops
    // because allFrames is false.
    do {
        const QImage image = reader.read();
        if (image.isNull()) {
            // A frame that cannot be read is an error only if nothing has been written yet. After
            // that it ends the loop, and the job counts as done with the frames written so far.
            if (written > 0)
                break;
            result.message = QStringLiteral("%1: %2").arg(name, readFailure(reader));
            return result;
        }
        const QImage converted = applyGeometry(image, options);
        // scaled() returns a null image when it cannot create the target, for example for lack of
        // memory.
        if (converted.isNull()) {
            result.message = QStringLiteral("%1: cannot scale %2x%3 to the size asked for")
                                     .arg(name)
                                     .arg(image.width())
                                     .arg(image.height());
            return result;
        }
        // The number is the count of files written so far, so names start at 0 even when reading
        // began at a later frame.
        const QString target = options.allFrames ? frameTarget(job.output, written) : job.output;
        if (!writeImage(converted, target, options, &error)) {
            result.message = error;
            return result;
        }
        ++written;
    } while (options.allFrames && (frames <= 0 || written < frames) && reader.canRead());
    result.ok = true;
    return result;
}

// Runs the jobs on `threads` threads; the main thread prints a progress line
// (on a terminal), each failure as it comes, and a closing summary.
int runJobs(const QList<Job> &jobs, const ConvertOptions &options, int threads)
{
    QElapsedTimer timer;
    timer.start();
    // Guards the list of finished results. The workers append under it, and the main thread reads
    // and prints under it.
    std::mutex mutex;
    std::condition_variable changed;
    QList<JobResult> finished;
    // The next job to hand out. Each fetch-and-increment gives an index to one worker only, so no
    // job runs twice. With 3 jobs and 2 workers, indices 0, 1 and 2 are converted, and the values
    // 3 and 4 end the two workers.
    std::atomic<int> next{ 0 };
    auto work = [&] {
        for (int i = next++; i < jobs.size(); i = next++) {
            // The conversion happens before the lock is taken, so workers hold up one another only
            // while appending a result.
            JobResult result = convert(jobs[i], options);
            std::lock_guard<std::mutex> lock(mutex);
            finished << result;
            // Waking one thread is enough, as only the main thread waits on this condition.
            changed.notify_one();
        }
    };
    std::vector<std::thread> workers;
    // Never starts more threads than there are jobs, so a single conversion uses one worker
    // whatever --jobs says.
    for (int i = 0; i < std::min<int>(threads, jobs.size()); ++i)
        workers.emplace_back(work);

    const bool showProgress = jobs.size() > 1 && isatty(fileno(stderr));
    int reported = 0;
    int failed = 0;
    std::unique_lock<std::mutex> lock(mutex);
    while (reported < jobs.size()) {
        // The predicate is tested before sleeping, so a result added before this call is not
        // missed, and a wake-up without a new result goes back to waiting. The lock is released
        // during the wait, which lets the workers append.
        changed.wait(lock, [&] { return finished.size() > reported; });
        // One wake-up may stand for several results, so all new ones are handled here. They come
        // in the order of completion, not of the command line.
        for (; reported < finished.size(); ++reported) {
            // Returns to the first column and erases the progress text, so a failure message does
            // not end up on the same line.
            if (showProgress)
                err() << "\r\033[K";
            if (!finished[reported].ok) {
                ++failed;
                err() << finished[reported].message << "\n";
            }
        }
        if (showProgress)
            err() << QStringLiteral("[%1/%2] %3 failed").arg(reported).arg(jobs.size()).arg(failed);
        // The progress line has no newline and would otherwise sit in the stream's buffer.
        err() << Qt::flush;
    }
    lock.unlock();
    // A std::thread destroyed while still joinable terminates the program, so each one is joined
    // before the vector goes away.
    for (std::thread &worker : workers)
        worker.join();
    if (showProgress)
        err() << "\r\033[K";
    if (jobs.size() > 1)
        err() << QStringLiteral("%1 converted, %2 failed, %3 s (%4 threads)")
                         .arg(jobs.size() - failed)
                         .arg(failed)
                         .arg(timer.elapsed() / 1000.0, 0, 'f', 2)
                         .arg(std::min<int>(threads, jobs.size()))
              << Qt::endl;
    return failed == 0 ? Done : InputFailed;
}

// Output names for -o DIR: NAME.KEY, or NAME.SUFFIX.KEY when inputs of one
// name differ only in their suffix (a.qoi and a.xcf). Two inputs that would
// still be written to the same file are refused, naming both, before
// anything is converted.
bool plannedJobs(const QStringList &inputs, const QString &dir, const ConvertOptions &options,
                 QList<Job> *jobs)
{
    // First pass: parse every input and count how often each base name occurs. The names can be
    // chosen only afterwards, since the first input's name depends on whether a later one shares
    // its stem.
    QList<InputName> names;
    QMap<QString, int> stemUses;
    for (const QString &argument : inputs) {
        names << parseInputName(argument);
        if (names.last().isStandardInput()) {
            err() << "vexo-convert: standard input needs an output name: vexo-convert - OUT"
                  << Qt::endl;
            return false;
        }
        ++stemUses[QFileInfo(names.last().path).completeBaseName()];
    }
    // Maps each planned output path to the argument that claimed it, so the message can name both
    // inputs.
    QMap<QString, QString> writtenBy;
    for (const InputName &input : names) {
        const QFileInfo file(input.path);
        // completeBaseName() drops only the last suffix. A lone cursor.ani[2] becomes
        // cursor-2.png, but beside cursor.ani the stem counts twice and the two become
        // cursor.ani.png and cursor.ani-2.png.
        QString name = stemUses.value(file.completeBaseName()) > 1 ? file.fileName()
                                                                   : file.completeBaseName();
        if (input.frame >= 0)
            name += QStringLiteral("-%1").arg(input.frame);
        // The placeholder stays in the planned name; convert fills it in for each frame through
        // frameTarget.
        if (options.allFrames)
            name += QStringLiteral("-%d");
        const QString output =
                QDir(dir).filePath(name + QLatin1Char('.') + QString::fromLatin1(options.format));
        // Compared as a cleaned absolute path, so spelling differences do not hide a clash. Inputs
        // x/a.png and y/a.png share a stem, both become a.png.png, and the second is refused here.
        const QString key = QDir::cleanPath(QFileInfo(output).absoluteFilePath());
        if (writtenBy.contains(key)) {
            err() << "vexo-convert: " << writtenBy.value(key) << " and " << input.argument
                  << " would both be written to " << output
                  << "; convert them into different folders" << Qt::endl;
            return false;
        }
        writtenBy.insert(key, input.argument);
        jobs->append(Job{ input, output });
    }
    return true;
}

// The parser together with the options it knows. Keeping the options as members lets the mode
// functions look values up by object instead of repeating option names as strings.
struct Parsed
{
    QCommandLineParser parser;
    QCommandLineOption format{
        QStringLiteral("format"),
        QStringLiteral("Output format key (default: from OUT's suffix; png with -o)."),
        QStringLiteral("KEY")
    };
    QCommandLineOption quality{
        QStringLiteral("quality"),
        QStringLiteral("Writer quality, 0 to 100 (default: the writer's own)."), QStringLiteral("N")
    };
    QCommandLineOption allFrames{
        QStringLiteral("all-frames"),
        QStringLiteral("Write every frame; the output name holds %d for the frame number.")
    };
    QCommandLineOption frame{ QStringLiteral("frame"),
                              QStringLiteral("Convert frame N (counted from 0)."),
                              QStringLiteral("N") };
    QCommandLineOption resize{ QStringLiteral("resize"),
                               QStringLiteral(
                                       "Scale to W x H pixels; Wx or xH keeps the aspect ratio."),
                               QStringLiteral("WxH") };
    QCommandLineOption maxSize{
        QStringLiteral("max-size"),
        QStringLiteral("Shrink so that neither side exceeds N pixels, keeping the aspect "
                       "ratio (never enlarges)."),
        QStringLiteral("N")
    };
    QCommandLineOption outputDir{
        QStringList{ QStringLiteral("o"), QStringLiteral("output-dir") },
        QStringLiteral("Convert every input into DIR, as NAME.KEY (NAME.SUFFIX.KEY where only the "
                       "suffixes of inputs differ)."),
        QStringLiteral("DIR")
    };
    QCommandLineOption jobs{ QStringList{ QStringLiteral("j"), QStringLiteral("jobs") },
                             QStringLiteral(
                                     "Convert N files at once (default: the number of cores)."),
                             QStringLiteral("N") };
    QCommandLineOption info{
        QStringLiteral("info"),
        QStringLiteral("Print what the reader finds: format, file size, size, pixel format, bit "
                       "depth, channels, alpha, frames, loop count, delays, texts.")
    };
    QCommandLineOption decode{
        QStringLiteral("decode"),
        QStringLiteral("With --info: also decode every frame, for the colour space, the "
                       "resolution and the decode time.")
    };
    QCommandLineOption json{ QStringLiteral("json"),
                             QStringLiteral(
                                     "With --info or --list-formats: one JSON object per line.") };
    QCommandLineOption listFormats{
        QStringLiteral("list-formats"),
        QStringLiteral("List every format key this Qt reads or writes, with its MIME type "
                       "and plug-in.")
    };
    QCommandLineOption table{
        QStringLiteral("table"),
        QStringLiteral("Decode the inputs to PNG files in DIR (-o) and print a table.")
    };
    QCommandLineOption html{ QStringLiteral("html"),
                             QStringLiteral(
                                     "With --table: write an HTML page of the decoded pictures."),
                             QStringLiteral("FILE") };
    // Carries a default value, so main can read it through integerOption without first asking
    // whether it was given.
    QCommandLineOption allocationLimit{
        QStringLiteral("allocation-limit"),
        QStringLiteral("Largest picture to decode, in MB (0: no limit)."), QStringLiteral("MB"),
        QString::number(DefaultAllocationLimitMb)
    };
    QCommandLineOption verbose{ QStringList{ QStringLiteral("v"), QStringLiteral("verbose") },
                                QStringLiteral("Show the plug-ins' own messages.") };
    // Declared by hand because Qt's addVersionOption() would also claim -v, which means --verbose
    // here.
    QCommandLineOption version{ QStringLiteral("version"),
                                QStringLiteral("Print the version and exit.") };
};

QString description()
{
    return QStringLiteral(
                   "Converts pictures between the formats Qt's image plug-ins read and write, and "
                   "tells what is in them.\n"
                   "\n"
                   "  vexo-convert [options] IN OUT\n"
                   "  vexo-convert [options] -o DIR IN...\n"
                   "  vexo-convert --info [--decode] [--json] FILE...\n"
                   "  vexo-convert --list-formats [--json]\n"
                   "  vexo-convert --table -o DIR [--html FILE] IN...\n"
                   "\n"
                   "IN may be - for standard input and OUT - for standard output (give --format "
                   "then). "
                   "IN may name a frame as FILE[N], for example cursor.ani[2], counted from 0. "
                   "With several inputs, files are converted in parallel, with a progress line on "
                   "a terminal and a "
                   "closing summary; two inputs that would be written to the same file are refused "
                   "before anything "
                   "is converted.\n"
                   "\n")
            + factsJsonKeysHelp()
            + QStringLiteral("\n"
                             "Exit status: 0 when everything was done, 1 when any input failed, 2 "
                             "for a usage error.");
}

void setUpParser(Parsed &p)
{
    p.parser.setApplicationDescription(description());
    p.parser.addHelpOption();
    p.parser.addOptions({ p.version, p.format, p.quality, p.allFrames, p.frame, p.resize, p.maxSize,
                          p.outputDir, p.jobs, p.info, p.decode, p.json, p.listFormats, p.table,
                          p.html, p.allocationLimit, p.verbose });
    p.parser.addPositionalArgument(
            QStringLiteral("files"),
            QStringLiteral("IN OUT; or inputs with -o DIR, --info or --table."),
            QStringLiteral("FILE..."));
}

// Prints the message and returns the exit status, so callers can write it as one return statement.
int usageError(const QString &message)
{
    err() << "vexo-convert: " << message << "\nTry 'vexo-convert --help'." << Qt::endl;
    return UsageError;
}

// Reads an integer option in [low, high]; false with a message otherwise.
bool integerOption(const Parsed &p, const QCommandLineOption &option, int low, int high, int *value)
{
    // The value is stored before the range check, so after a false return it may hold a rejected
    // number; callers give up at that point. The message uses the last of the option's names,
    // which is the long one for -j, --jobs.
    bool ok = false;
    const QString text = p.parser.value(option);
    *value = text.toInt(&ok);
    if (ok && *value >= low && *value <= high)
        return true;
    usageError(QStringLiteral("--%1 must be a whole number from %2 to %3, not '%4'")
                       .arg(option.names().constLast())
                       .arg(low)
                       .arg(high)
                       .arg(text));
    return false;
}

bool parseResize(const QString &text, QSize *size)
{
    // At most seven digits a side, so toInt() cannot overflow; the MaxSide test then sets the real
    // limit. Either side may be missing.
    static const QRegularExpression pattern(QStringLiteral("^(\\d{0,7})x(\\d{0,7})$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return false;
    // An empty capture converts to 0, the mark for a side to be derived. "640x" gives 640 by 0,
    // while "x" alone gives 0 by 0 and is refused.
    const int width = match.captured(1).toInt();
    const int height = match.captured(2).toInt();
    if ((width == 0 && height == 0) || width > MaxSide || height > MaxSide)
        return false;
    *size = QSize(width, height);
    return true;
}

int runInfo(const Parsed &p, const QStringList &files)
{
    const bool json = p.parser.isSet(p.json);
    bool allRead = true;
    for (const QString &file : files) {
        ImageFacts facts;
        const bool ok = gatherFacts(parseInputName(file), p.parser.isSet(p.decode), &facts);
        // One unreadable file does not stop the loop; it only changes the exit status at the end.
        allRead = allRead && ok;
        // With --json a file that failed still gets its object, so output lines match the inputs
        // one to one. In text mode only the error message appears.
        if (json)
            out() << QJsonDocument(factsJson(facts)).toJson(QJsonDocument::Compact) << "\n";
        else if (ok)
            out() << factsText(facts);
        if (!ok)
            err() << file << ": " << facts.error << Qt::endl;
        // Flushed after each file, so results show up while later files are still being read.
        out() << Qt::flush;
    }
    return allRead ? Done : InputFailed;
}

int runListFormats(const Parsed &p)
{
    const QList<FormatEntry> formats = availableFormats();
    if (!p.parser.isSet(p.json)) {
        out() << formatsText(formats) << Qt::flush;
        return Done;
    }
    for (const FormatEntry &format : formats)
        out() << QJsonDocument(formatJson(format)).toJson(QJsonDocument::Compact) << "\n";
    out() << Qt::flush;
    return Done;
}

// Reads the conversion options; false after a usage message.
bool readConvertOptions(const Parsed &p, ConvertOptions *options)
{
    // Lower-cased so that --format PNG matches Qt's keys. Without the option it is empty, which
    // runConvert takes as a request to choose the format itself.
    options->format = p.parser.value(p.format).toLower().toLatin1();
    options->allFrames = p.parser.isSet(p.allFrames);
    // Each option is read only when given, so the defaults in ConvertOptions keep their meaning of
    // "not asked for".
    if (p.parser.isSet(p.quality) && !integerOption(p, p.quality, 0, 100, &options->quality))
        return false;
    if (p.parser.isSet(p.frame) && !integerOption(p, p.frame, 0, 1 << 30, &options->frame))
        return false;
    if (p.parser.isSet(p.maxSize) && !integerOption(p, p.maxSize, 1, MaxSide, &options->maxSize))
        return false;
    if (p.parser.isSet(p.resize) && !parseResize(p.parser.value(p.resize), &options->resize)) {
        usageError(QStringLiteral("--resize takes WxH, Wx or xH in pixels (for example 640x480 or "
                                  "640x), not '%1'")
                           .arg(p.parser.value(p.resize)));
        return false;
    }
    if (options->allFrames && options->frame >= 0) {
        usageError(QStringLiteral("--all-frames and --frame exclude each other"));
        return false;
    }
    return true;
}

int runConvert(const Parsed &p, const QStringList &files)
{
    ConvertOptions options;
    if (!readConvertOptions(p, &options))
        return UsageError;
    int threads = QThread::idealThreadCount();
    if (p.parser.isSet(p.jobs) && !integerOption(p, p.jobs, 1, MaxJobs, &threads))
        return UsageError;

    QList<Job> jobs;
    if (p.parser.isSet(p.outputDir)) {
        // With -o there is no output name whose suffix could decide the format.
        if (options.format.isEmpty())
            options.format = "png";
        const QString problem = writableFormatProblem(options.format, QStringLiteral("--format"));
        if (!problem.isEmpty())
            return usageError(problem);
        const QString dir = p.parser.value(p.outputDir);
        if (!QDir().mkpath(dir))
            return usageError(QStringLiteral("cannot create the output folder %1").arg(dir));
        if (!plannedJobs(files, dir, options, &jobs))
            return UsageError;
    } else {
        // Without -o exactly one input and one output are taken, so a forgotten -o does not turn
        // the last input into an output file.
        if (files.size() != 2)
            return usageError(QStringLiteral("expected IN OUT, or -o DIR before several inputs"));
        const QString output = files[1];
        if (options.allFrames && output == QLatin1String("-"))
            return usageError(QStringLiteral("--all-frames cannot write to standard output"));
        // Without the placeholder each frame would overwrite the one before.
        if (options.allFrames && !output.contains(QLatin1String("%d")))
            return usageError(QStringLiteral(
                    "--all-frames writes one file per frame: put %d in the output name "
                    "for the frame number, for example frame-%d.png"));
        // Remembered before the key is filled in, because the error message has to say where the
        // key came from. An output of "-" has no suffix, so without --format the key stays empty
        // and is refused below.
        const bool fromSuffix = options.format.isEmpty();
        if (fromSuffix)
            options.format = QFileInfo(output).suffix().toLower().toLatin1();
        const QString problem =
                writableFormatProblem(options.format,
                                      fromSuffix ? QStringLiteral("the suffix of '%1'").arg(output)
                                                 : QStringLiteral("--format"));
        if (!problem.isEmpty())
            return usageError(problem);
        jobs << Job{ parseInputName(files[0]), output };
    }
    return runJobs(jobs, options, threads);
}

// Mode options that do not fit the chosen mode are usage errors rather than
// being ignored.
QString conflictingModes(const Parsed &p)
{
    // Each set flag counts as 1, so a sum above 1 means at least two modes were asked for.
    const int modes = int(p.parser.isSet(p.info)) + int(p.parser.isSet(p.listFormats))
            + int(p.parser.isSet(p.table));
    if (modes > 1)
        return QStringLiteral("--info, --list-formats and --table exclude each other");
    if (p.parser.isSet(p.decode) && !p.parser.isSet(p.info))
        return QStringLiteral("--decode goes with --info");
    if (p.parser.isSet(p.json) && !p.parser.isSet(p.info) && !p.parser.isSet(p.listFormats))
        return QStringLiteral("--json goes with --info or --list-formats");
    if (p.parser.isSet(p.html) && !p.parser.isSet(p.table))
        return QStringLiteral("--html goes with --table");
    return QString();
}

} // namespace

// Printing (the EPS writer) needs a GUI application, which costs start-up
// time and a runtime folder; any argument naming EPS asks for one.
bool mayWriteEps(int argc, char **argv)
{
    // Matching the end of the argument covers both out.eps and --format=eps. An unrelated argument
    // ending in these letters matches too, which costs only the slower start-up.
    return std::any_of(argv + 1, argv + argc, [](const char *arg) {
        const QByteArray text = QByteArray(arg).toLower();
        return text.endsWith("eps") || text.endsWith("epsi") || text.endsWith("epsf");
    });
}

int main(int argc, char **argv)
{
    // Scanned from the raw arguments because the messages have to be silenced before the
    // application object and the parser exist.
    const bool verbose = std::any_of(argv + 1, argv + argc, [](const char *arg) {
        return qstrcmp(arg, "-v") == 0 || qstrcmp(arg, "--verbose") == 0;
    });
    if (!verbose) {
        qInstallMessageHandler(quietMessageHandler);
        silenceLibraryOutput();
    }
    // Held through the base class, since which kind is created depends on the arguments. It lives
    // until main returns, longer than the parser and everything the modes use.
    std::unique_ptr<QCoreApplication> app;
    if (mayWriteEps(argc, argv)) {
        // No display is needed.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")
            && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        // QGuiApplication picks its platform plug-in while being constructed, so the variable
        // above has to be set first.
        app = std::make_unique<QGuiApplication>(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication::setApplicationName(QStringLiteral("vexo-convert"));
    vexotools::addInstalledPluginDirectory();
    QCoreApplication::setApplicationVersion(QStringLiteral(VEXO_VERSION));

    Parsed p;
    setUpParser(p);
    // parse() only reports errors, where process() would exit by itself; this way a bad option
    // ends with this tool's own message and status 2.
    if (!p.parser.parse(QCoreApplication::arguments()))
        return usageError(p.parser.errorText());
    // Help and version are answered before the other options are checked, so they work even beside
    // conflicting ones.
    if (p.parser.isSet(QStringLiteral("help"))) {
        out() << p.parser.helpText() << Qt::flush;
        return Done;
    }
    if (p.parser.isSet(p.version)) {
        out() << "vexo-convert " << VEXO_VERSION << " (Qt " << qVersion() << ")\n" << Qt::flush;
        return Done;
    }
    const QString conflict = conflictingModes(p);
    if (!conflict.isEmpty())
        return usageError(conflict);
    int limit = 0;
    if (!integerOption(p, p.allocationLimit, 0, 1 << 20, &limit))
        return UsageError;
    // The limit applies to the whole process, so it is set once here, before any input is opened
    // and before worker threads start.
    QImageReader::setAllocationLimit(limit);

    if (p.parser.isSet(p.listFormats))
        return runListFormats(p);
    const QStringList files = p.parser.positionalArguments();
    if (files.isEmpty())
        return usageError(QStringLiteral("no input given"));
    if (p.parser.isSet(p.info))
        return runInfo(p, files);
    // Without -o the decoded files go to the current folder; without --html the last argument is
    // an empty string.
    if (p.parser.isSet(p.table))
        return runSamplePage(files,
                             p.parser.isSet(p.outputDir) ? p.parser.value(p.outputDir)
                                                         : QStringLiteral("."),
                             p.parser.value(p.html));
    return runConvert(p, files);
}
