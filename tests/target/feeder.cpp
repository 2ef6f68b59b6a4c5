// qbt-feeder: the devices of the target suite, made from user space on the
// guest's real kernel.
//
//   qbt-feeder input NAME START_MS HOLD_MS PACKET...
//       A uinput device NAME (EV_ABS X, Y, Z, DISTANCE, MISC and EV_REL X,
//       Y, Z). START_MS after it is created it sends each PACKET, a
//       comma-separated list TYPE:CODE:VALUE ended by a SYN_REPORT; HOLD_MS
//       later it removes the device, which fails the readers' next read.
//   qbt-feeder hid gyro|accel|magn SECONDS
//       A HID sensor through uhid, which hid-sensor-hub and the kernel's 3D
//       sensor drivers turn into the IIO device gyro_3d, accel_3d or
//       magn_3d. It answers the driver's feature requests and sends an input
//       report every 10 ms with the axes 0x00020001, 0x00040003 and
//       0x00060005; after SECONDS it removes the device.
#include <linux/uhid.h>
#include <linux/uinput.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "qbt-feeder: %s(%s)\n", what, strerror(errno));
    exit(1);
}

void sleep_ms(long ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void emit(int fd, int type, int code, int value)
{
    input_event ev{};
    ev.type = static_cast<unsigned short>(type);
    ev.code = static_cast<unsigned short>(code);
    ev.value = value;
    if (write(fd, &ev, sizeof ev) != static_cast<ssize_t>(sizeof ev))
        die("write event");
}

int run_input(const char *name, long start_ms, long hold_ms, char **packets, int count)
{
    int fd = open("/dev/uinput", O_WRONLY);
    if (fd < 0)
        die("open /dev/uinput");
    ioctl(fd, UI_SET_EVBIT, EV_SYN);
    ioctl(fd, UI_SET_EVBIT, EV_ABS);
    ioctl(fd, UI_SET_EVBIT, EV_REL);
    for (int code : {ABS_X, ABS_Y, ABS_Z, ABS_DISTANCE, ABS_MISC}) {
        ioctl(fd, UI_SET_ABSBIT, code);
        uinput_abs_setup abs{};
        abs.code = static_cast<uint16_t>(code);
        abs.absinfo.minimum = -100000;
        abs.absinfo.maximum = 100000;
        if (ioctl(fd, UI_ABS_SETUP, &abs) < 0)
            die("UI_ABS_SETUP");
    }
    for (int code : {REL_X, REL_Y, REL_Z})
        ioctl(fd, UI_SET_RELBIT, code);
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.vendor = 0x5142;
    snprintf(setup.name, sizeof setup.name, "%s", name);
    if (ioctl(fd, UI_DEV_SETUP, &setup) < 0 || ioctl(fd, UI_DEV_CREATE) < 0)
        die("create uinput device");
    sleep_ms(start_ms);
    for (int i = 0; i < count; ++i) {
        std::string packet = packets[i];
        for (char *item = strtok(packet.data(), ","); item; item = strtok(nullptr, ",")) {
            int type = 0, code = 0, value = 0;
            if (sscanf(item, "%d:%d:%d", &type, &code, &value) != 3) {
                fprintf(stderr, "qbt-feeder: bad event %s\n", item);
                return 2;
            }
            emit(fd, type, code, value);
        }
        emit(fd, EV_SYN, SYN_REPORT, 0);
    }
    sleep_ms(hold_ms);
    ioctl(fd, UI_DEV_DESTROY);
    close(fd);
    return 0;
}

// ---- HID sensor ------------------------------------------------------------

struct Sensor {
    const char *kind;
    uint8_t usage;     // sensor type in the sensor page (0x20)
    uint16_t axis[3];  // usages of the X, Y and Z data fields
};

const Sensor sensors[] = {
    {"gyro", 0x76, {0x0457, 0x0458, 0x0459}},   // angular velocity
    {"accel", 0x73, {0x0453, 0x0454, 0x0455}},  // acceleration
    {"magn", 0x83, {0x0485, 0x0486, 0x0487}},   // magnetic flux
};

constexpr uint8_t report_id = 1;
constexpr uint32_t axis_values[3] = {0x00020001, 0x00040003, 0x00060005};

// One physical sensor collection, report 1: a feature report with the power
// state, the reporting state (8 bits each) and the report interval (32
// bits), and an input report with the three axes, signed 32-bit each, one
// field per axis as the sensor hub hands each field to the driver alone.
std::vector<uint8_t> report_descriptor(const Sensor &s)
{
    std::vector<uint8_t> d = {
        0x05, 0x20,              // usage page: sensors
        0x09, s.usage,           // usage: the sensor type
        0xa1, 0x00,              // collection: physical
        0x85, report_id,         // report id
        0x15, 0x00, 0x25, 0x05,  // logical 0..5
        0x75, 0x08, 0x95, 0x01,  // 8 bits, 1 item
        0x0a, 0x19, 0x03,        // usage: power state
        0xb1, 0x02,              // feature
        0x0a, 0x16, 0x03,        // usage: reporting state
        0xb1, 0x02,              // feature
        0x27, 0xff, 0xff, 0xff, 0x7f,  // logical max 2^31-1
        0x75, 0x20,              // 32 bits
        0x0a, 0x0e, 0x03,        // usage: report interval
        0xb1, 0x02,              // feature
        0x17, 0x00, 0x00, 0x00, 0x80,  // logical min -2^31
    };
    for (uint16_t axis : s.axis) {
        d.insert(d.end(), {0x0a, static_cast<uint8_t>(axis & 0xff), static_cast<uint8_t>(axis >> 8),
                           0x81, 0x02});  // usage: axis, input
    }
    d.push_back(0xc0);  // end collection
    return d;
}

void send(int fd, const uhid_event &ev)
{
    if (write(fd, &ev, sizeof ev) != static_cast<ssize_t>(sizeof ev))
        die("write /dev/uhid");
}

void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Answers the driver's requests: the feature report reads as powered on,
// reporting all events, 10 ms apart; writes are accepted.
void answer(int fd, const uhid_event &in)
{
    uhid_event out{};
    if (in.type == UHID_GET_REPORT) {
        out.type = UHID_GET_REPORT_REPLY;
        out.u.get_report_reply.id = in.u.get_report.id;
        uint8_t *data = out.u.get_report_reply.data;
        data[0] = report_id;
        data[1] = 1;
        data[2] = 1;
        put32(data + 3, 10);
        out.u.get_report_reply.size = 7;
        send(fd, out);
    } else if (in.type == UHID_SET_REPORT) {
        out.type = UHID_SET_REPORT_REPLY;
        out.u.set_report_reply.id = in.u.set_report.id;
        send(fd, out);
    }
}

int run_hid(const char *kind, int seconds)
{
    const Sensor *sensor = nullptr;
    for (const Sensor &s : sensors)
        if (strcmp(s.kind, kind) == 0)
            sensor = &s;
    if (!sensor) {
        fprintf(stderr, "qbt-feeder: unknown sensor %s\n", kind);
        return 2;
    }
    int fd = open("/dev/uhid", O_RDWR);
    if (fd < 0)
        die("open /dev/uhid");
    std::vector<uint8_t> desc = report_descriptor(*sensor);
    uhid_event create{};
    create.type = UHID_CREATE2;
    snprintf(reinterpret_cast<char *>(create.u.create2.name), sizeof create.u.create2.name,
             "qbt %s sensor", kind);
    create.u.create2.rd_size = static_cast<uint16_t>(desc.size());
    memcpy(create.u.create2.rd_data, desc.data(), desc.size());
    create.u.create2.bus = BUS_USB;
    create.u.create2.vendor = 0x5142;
    create.u.create2.product = sensor->usage;
    send(fd, create);

    uhid_event input{};
    input.type = UHID_INPUT2;
    input.u.input2.data[0] = report_id;
    for (int i = 0; i < 3; ++i)
        put32(input.u.input2.data + 1 + 4 * i, axis_values[i]);
    input.u.input2.size = 13;

    timespec start{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= seconds)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) > 0) {
            uhid_event ev{};
            if (read(fd, &ev, sizeof ev) > 0)
                answer(fd, ev);
            continue;
        }
        send(fd, input);
    }
    uhid_event destroy{};
    destroy.type = UHID_DESTROY;
    send(fd, destroy);
    close(fd);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 5 && strcmp(argv[1], "input") == 0)
        return run_input(argv[2], atol(argv[3]), atol(argv[4]), argv + 5, argc - 5);
    if (argc == 4 && strcmp(argv[1], "hid") == 0)
        return run_hid(argv[2], atoi(argv[3]));
    fprintf(stderr,
            "usage: qbt-feeder input NAME START_MS HOLD_MS PACKET...\n"
            "       qbt-feeder hid gyro|accel|magn SECONDS\n");
    return 2;
}
