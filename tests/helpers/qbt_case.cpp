// A stand-in test program for launcher tests. It behaves as the environment
// variable QBT_CASE_<test id> says, a list of steps separated by ';':
//   report      write "<id> 0 args=<argv1>,<argv2>,<argv3> name=<argv0>"
//   sleep=N     sleep N milliseconds
//   mark=PATH   create the file PATH
//   await=PATH  wait until the file PATH exists (at most 30 s)
//   exit=N      exit with N
//   signal=N    raise signal N
//   print=TEXT  write TEXT and a newline on standard output
// With no variable it reports and exits with 0.
#include "result_channel.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc != 4)
        return 99;
    int id = atoi(argv[3]);
    const char *plan = getenv(("QBT_CASE_" + std::to_string(id)).c_str());
    std::string steps = plan != nullptr ? plan : "report";
    FILE *channel = nullptr;
    size_t start = 0;
    while (start <= steps.size()) {
        size_t end = steps.find(';', start);
        std::string step = steps.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? steps.size() + 1 : end + 1;
        std::string key = step.substr(0, step.find('='));
        std::string value = step.find('=') == std::string::npos ? "" : step.substr(step.find('=') + 1);
        if (key == "report") {
            if (channel == nullptr)
                channel = open_result_channel();
            std::string text = std::string("args=") + argv[1] + "," + argv[2] + "," + argv[3] + " name=" + argv[0];
            result_report(channel, id, text.c_str());
        } else if (key == "sleep") {
            usleep(static_cast<useconds_t>(atoi(value.c_str())) * 1000);
        } else if (key == "mark") {
            FILE *mark = fopen(value.c_str(), "w");
            if (mark != nullptr)
                fclose(mark);
        } else if (key == "await") {
            for (int waited = 0; access(value.c_str(), F_OK) != 0 && waited < 30000; waited += 5)
                usleep(5000);
        } else if (key == "exit") {
            return atoi(value.c_str());
        } else if (key == "signal") {
            raise(atoi(value.c_str()));
        } else if (key == "print") {
            printf("%s\n", value.c_str());
        }
    }
    return 0;
}
