# Run inside Scribus (see open_in_scribus.sh): opens the package given as the
# first argument and writes its pages and items to the file given second.
import sys
import scribus

with open(sys.argv[2], "w") as out:
    try:
        opened = scribus.openDoc(sys.argv[1])
        out.write("opened %r pages=%d\n" % (bool(opened), scribus.pageCount()))
        for page in range(1, scribus.pageCount() + 1):
            scribus.gotoPage(page)
            width, height = scribus.getPageSize()
            names = [item[0] for item in scribus.getPageItems()]
            out.write("page %d %.3fx%.3f in: %s\n" % (page, width, height, " ".join(names)))
        scribus.closeDoc()
    except Exception as error:  # reported, the shell script fails the run
        out.write("error %s\n" % error)
