#include "board.h"

#include "testcases/iio/iio_scan.h"
#include "testcases/input/input_event_record.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fcntl.h>
#include <linux/input.h>
#include <stdexcept>
#include <unistd.h>

namespace quillbench {

namespace {

// One input-event sensor of the board.
struct InputSensor {
    const char *name;
    const char *enables[2];
    uint16_t types[2]; // event types sent in turn
    uint16_t codes[3]; // codes sent in turn
    int code_count;
    int32_t base;
    int32_t swing;
    // A hand covers it: it reports only once enabled, about once a second
    // (its tester's pace, so that what the tester reads is what the hand
    // does now, not a queue behind it), and a second after it is enabled
    // its value falls to hand_value for a few seconds.
    bool hand;
};

// When the hand covers the sensor, in seconds after it was enabled, and the
// value it then reads.
constexpr double hand_from = 0.8, hand_until = 5.0;
constexpr int32_t hand_value = 5;

// REL_X..REL_Z, which the accelerometer also sends, share the numbers of
// ABS_X..ABS_Z.
const InputSensor input_sensors[] = {
    // spincheck
    {"qb-gyro", {"device/enable_device", "enable"}, {EV_ABS, EV_ABS}, {ABS_X, ABS_Y, ABS_Z}, 3, 0, 300, false},
    // tiltcheck
    {"qb-accel", {"enable", nullptr}, {EV_REL, EV_ABS}, {ABS_X, ABS_Y, ABS_Z}, 3, 0, 1000, false},
    // nearcheck: about 81 with nothing near
    {"qb-proximity", {"enable", nullptr}, {EV_ABS, EV_ABS}, {ABS_DISTANCE}, 1, 81, 3, true},
    // headingcheck
    {"qb-compass", {"device/magnetometer/enable_device", nullptr}, {EV_ABS, EV_ABS},
     {ABS_X, ABS_Y, ABS_Z}, 3, 0, 400, false},
    // lumcheck
    {"qb-light", {"enable", nullptr}, {EV_ABS, EV_ABS}, {ABS_MISC}, 1, 300, 250, false},
};

struct IioSensor {
    const char *name;
    const char *node;
    SimBoard::StreamKind kind;
    std::vector<const char *> attributes;
};

const IioSensor iio_sensors[] = {
    // imustreamcheck
    {"mpu6500",
     "iio:device0",
     SimBoard::StreamKind::imu,
     {"buffer/enable", "buffer/length", "power_state", "gyro_enable", "accl_enable", "scan_elements/in_anglvel_x_en",
      "scan_elements/in_anglvel_y_en", "scan_elements/in_anglvel_z_en", "scan_elements/in_accel_x_en",
      "scan_elements/in_accel_y_en", "scan_elements/in_accel_z_en", "scan_elements/in_timestamp_en"}},
    // magstreamcheck
    {"akm09911",
     "iio:device1",
     SimBoard::StreamKind::magnetometer,
     {"buffer/enable", "buffer/length", "scan_elements/in_magn_x_en", "scan_elements/in_magn_y_en",
      "scan_elements/in_magn_z_en", "scan_elements/in_timestamp_en", "sampling_frequency"}},
};

// The modem's port, the flash node and the directory for fillverify's file,
// as the demo's plan names them.
const char *const modem_node = "/dev/ttyUSB0";
const char *const flash_node = "/dev/flash0";
const char *const fill_dir = "/tmp/qb-demo";
// The flash node's control request, which succeeds with 0.
constexpr unsigned long flash_request = 0x5637;

int16_t wave(double t, double period, double phase, double amplitude)
{
    return static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * t / period + phase)));
}

// A tester writes 1 into a sensor's enable attribute before it opens the
// sensor's node.
bool is_enabled(const std::string &attribute)
{
    int fd = open(attribute.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char first = 0;
    ssize_t n = read(fd, &first, 1);
    close(fd);
    return n == 1 && first == '1';
}

} // namespace

SimBoard::SimBoard(double duration, bool hand) : duration_(duration), hand_(hand) {}

SimBoard::~SimBoard()
{
    stop();
}

void SimBoard::build()
{
    // Input devices: class directories with their name and enable
    // attributes, and event nodes that are pty slaves.
    int index = 0;
    for (const auto &sensor : input_sensors) {
        std::string dir = "/sys/class/input/input" + std::to_string(index);
        qbsim::write_file(dir + "/name", std::string(sensor.name) + "\n");
        for (const char *enable : sensor.enables)
            if (enable != nullptr)
                qbsim::write_file(dir + "/" + enable, "0\n");
        auto stream = std::make_unique<Stream>();
        stream->kind = StreamKind::input_event;
        stream->input_row = static_cast<size_t>(index);
        if (sensor.hand)
            stream->enable = dir + "/" + sensor.enables[0];
        stream->pty = std::make_unique<qbsim::Pty>(true);
        std::string node = "/dev/input/event" + std::to_string(index);
        qbsim::link_node(node, *stream->pty);
        qbsim::ioctl_name(node, sensor.name);
        qbsim::read_gone(node, ENODEV);
        streams_.push_back(std::move(stream));
        index++;
    }
    // IIO devices: the attributes the stream testers write, and the buffer
    // character devices.
    for (const auto &sensor : iio_sensors) {
        std::string dir = std::string("/sys/bus/iio/devices/") + sensor.node;
        qbsim::write_file(dir + "/name", std::string(sensor.name) + "\n");
        for (const char *attribute : sensor.attributes)
            qbsim::write_file(dir + "/" + attribute, "0\n");
        auto stream = std::make_unique<Stream>();
        stream->kind = sensor.kind;
        stream->pty = std::make_unique<qbsim::Pty>(true);
        std::string node = std::string("/dev/") + sensor.node;
        qbsim::link_node(node, *stream->pty);
        qbsim::read_gone(node, ENODEV);
        streams_.push_back(std::move(stream));
    }
    qbsim::make_dirs("/sys/bus/iio/devices/trigger0");
    qbsim::write_file("/sys/bus/iio/devices/trigger0/name", "mpu6500-dev0\n");

    for (auto &stream : streams_) {
        int flags = fcntl(stream->pty->master(), F_GETFL);
        fcntl(stream->pty->master(), F_SETFL, flags | O_NONBLOCK);
    }

    // The modem's AT port.
    modem_ = std::make_unique<qbsim::Modem>(true);
    qbsim::link_node(modem_node, modem_->pty());

    qbsim::write_file(flash_node, "");
    qbsim::ioctl_result(flash_node, flash_request, 0, 0);

    qbsim::make_dirs(fill_dir);
}

void SimBoard::feed(Stream &stream)
{
    auto start = std::chrono::steady_clock::now();
    bool iio = stream.kind != StreamKind::input_event;
    // IIO buffers stream at 50 Hz; input sensors report about twice a
    // second (their testers take one event a second).
    auto period = std::chrono::milliseconds(iio ? 20 : 450);
    // A sensor a hand covers waits, looking every 50 ms, for a tester to
    // enable it.
    bool waits = !stream.enable.empty();
    std::chrono::steady_clock::time_point enabled;
    if (waits)
        period = std::chrono::milliseconds(50);
    long n = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (wake_.wait_for(lock, period, [this] { return streams_stop_; }))
                break;
        }
        if (waits) {
            if (!is_enabled(stream.enable))
                continue;
            waits = false;
            enabled = std::chrono::steady_clock::now();
            period = std::chrono::milliseconds(1000);
        }
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (stream.kind == StreamKind::imu) {
            unsigned char record[imu_scan_size] = {};
            const int16_t values[imu_scan_values] = {
                wave(t, 3.0, 0.0, 250), wave(t, 4.0, 1.0, 180), wave(t, 5.0, 2.0, 120), wave(t, 6.0, 0.5, 900),
                wave(t, 7.0, 1.5, 700), static_cast<int16_t>(16384 + wave(t, 2.0, 0.0, 60)),
            };
            encode_imu_scan(record, values, 1700000000000000000LL + static_cast<int64_t>(t * 1e9));
            stream.pty->offer(record, sizeof record);
        } else if (stream.kind == StreamKind::magnetometer) {
            unsigned char record[mag_scan_size] = {};
            const int16_t values[mag_scan_values] = {
                static_cast<int16_t>(120 + wave(t, 8.0, 0.0, 40)),
                static_cast<int16_t>(-45 + wave(t, 9.0, 1.0, 30)),
                static_cast<int16_t>(300 + wave(t, 10.0, 2.0, 20)),
            };
            encode_mag_scan(record, values);
            stream.pty->offer(record, sizeof record);
        } else {
            // The event layout of the platform the testers are built for
            // (16 bytes on the 32-bit board, 24 on a 64-bit PC).
            const InputSensor &sensor = input_sensors[stream.input_row];
            int code_index = static_cast<int>(n % sensor.code_count);
            int32_t base = sensor.base;
            if (sensor.hand && hand_) {
                double covered = std::chrono::duration<double>(std::chrono::steady_clock::now() - enabled).count();
                if (covered >= hand_from && covered < hand_until)
                    base = hand_value;
            }
            input_event_fields fields = {sensor.types[n % 2], sensor.codes[code_index],
                                         base + wave(t, 6.0, code_index * 2.0, base == hand_value ? 2 : sensor.swing)};
            unsigned char record[input_event_size];
            encode_input_event(fields, static_cast<uint64_t>(t), static_cast<uint64_t>((t - std::floor(t)) * 1e6),
                               native_event_layout, record);
            stream.pty->offer(record, sizeof record);
        }
        n++;
    }
    // The device goes away: the tester's next read fails.
    stream.pty->close_master();
}

// A scripted modem: greets until the first command comes, answers the
// signal query with a strength of 20, accepts the call and the hang-up.
void SimBoard::play_modem()
{
    bool greeted = false;
    auto last_greeting = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    while (!stop_) {
        if (!greeted && std::chrono::steady_clock::now() - last_greeting >= std::chrono::milliseconds(500)) {
            modem_->pty().offer("\r\nRDY\r\n");
            last_greeting = std::chrono::steady_clock::now();
        }
        std::string command = modem_->command(std::chrono::milliseconds(100));
        if (command.empty())
            continue; // nothing complete yet, or nobody holds the line at the moment
        command.pop_back(); // the carriage return
        while (!command.empty() && (command[0] == '\n' || command[0] == ' '))
            command.erase(0, 1);
        if (command.empty())
            continue;
        greeted = true;
        std::string answer;
        if (command == "AT+CSQ")
            answer = "\r\n+CSQ: 20,99\r\n\r\nOK\r\n";
        else if (command.rfind("AT", 0) == 0)
            answer = "\r\nOK\r\n";
        else
            answer = "\r\nERROR\r\n";
        modem_->pty().offer(answer);
    }
}

void SimBoard::start()
{
    if (started_)
        return;
    started_ = true;
    int modem_flags = fcntl(modem_->pty().master(), F_GETFL);
    fcntl(modem_->pty().master(), F_SETFL, modem_flags | O_NONBLOCK);
    threads_.emplace_back([this] { play_modem(); });
    for (auto &stream : streams_)
        threads_.emplace_back([this, s = stream.get()] { feed(*s); });
    // The clock that ends the sensor streams.
    threads_.emplace_back([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, std::chrono::duration<double>(duration_), [this] { return streams_stop_ || stop_; });
        streams_stop_ = true;
        wake_.notify_all();
    });
}

void SimBoard::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        streams_stop_ = true;
        stop_ = true;
    }
    wake_.notify_all();
    for (auto &thread : threads_)
        if (thread.joinable())
            thread.join();
    threads_.clear();
}

} // namespace quillbench
