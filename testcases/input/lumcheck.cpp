// lumcheck: the light sensor tester.
#include "input_sensor.h"

int main(int argc, char **argv)
{
    return input_sensor_main(lumcheck_member, argc, argv);
}
