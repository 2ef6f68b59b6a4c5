// Writes the starting corpus of at_answer_fuzz: answers a modem gives.
//   at_answer_fuzz_seeds DIR
#include <cstdio>
#include <string>

int main(int argc, char *argv[])
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        // Exit 2 marks a usage error, apart from 1 for a file that cannot be opened.
        return 2;
    }
    // The answers cover signal reports with odd numbers, blanks and signs, an error, dial replies,
    // and bare prefixes of "+CSQ" and "OK".
    const char *answers[] = {
        "AT+CSQ\r\r\n+CSQ: 20,99\r\n\r\nOK\r\n",
        "\r\n+CSQ: 0,0\r\n\r\nOK\r\n",
        "+CSQ:99,99",
        "+CSQ: -2147483649,1\r\n",
        "+CSQ:  +31 ,7\r\n",
        "AT+CSQ\r\r\nERROR\r\n",
        "ATD10086;\r\r\nOK\r\n",
        "ATD10086;\r\r\nNO CARRIER\r\n",
        "+CSQ",
        "O",
    };
    int i = 0;
    for (const char *answer : answers) {
        // Seeds are named seed-0, seed-1 and so on, in table order.
        std::string path = std::string(argv[1]) + "/seed-" + std::to_string(i++);
        FILE *f = fopen(path.c_str(), "wb");
        if (f == nullptr) {
            perror(path.c_str());
            return 1;
        }
        // fputs stops at a NUL, so no seed here holds one.
        fputs(answer, f);
        fclose(f);
    }
    return 0;
}
