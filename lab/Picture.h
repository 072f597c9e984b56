// The lab's pictures: a trace (the Chrome trace JSON the lab writes) drawn as a timeline into
// each of the files asked for (timeline/). From the watchdog's thread while the window's
// application object exists (a frozen trial), or from the main thread, which makes one for the
// fonts if there is none.
#pragma once

#include <string>
#include <vector>

#include "timeline/TimelineModel.h"

bool PictureFormatKnown(const std::string& Path);  // .png or .svg

// Draws TraceJson's Span (see ParseSpanChoice) into every one of Paths, headed by Title. False,
// with Error saying why in one line, when the trace cannot be read, the span is not one or shows
// nothing of the trace, or at the first file that cannot be written (which keeps what it held).
bool DrawPictures(const std::string& TraceJson, const std::vector<std::string>& Paths,
                  const std::string& Span, const std::string& Title, std::string& Error);
// The same for a timeline already read (ReadTimelineFile, for --draw).
bool DrawPictures(const TTimeline& Timeline, const std::vector<std::string>& Paths,
                  const std::string& Span, const std::string& Title, std::string& Error);
