// A library that is found under the manager's name but has no DSM_Entry.
extern "C" int NotTheManagerEntry()
{
    return 0;
}
