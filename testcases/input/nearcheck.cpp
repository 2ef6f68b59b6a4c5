// nearcheck: the proximity sensor tester.
#include "input_sensor.h"

int main(int argc, char **argv)
{
    return input_sensor_main(nearcheck_member, argc, argv);
}
