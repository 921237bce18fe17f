// A library for the module tests; each build says where it was put.
extern "C" int ProbeValue()
{
    return PROBE_VALUE;
}
