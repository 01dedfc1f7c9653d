// A shared library for the soname rule's test: it only has to exist.
extern "C" int lv_soname_fixture()
{
    return 7;
}
