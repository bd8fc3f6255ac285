#pragma once

#include "toolkit/widgets.h"

// The root of the interface: the application shell titled "Quillmend", in the light theme of the
// blue swatch, for the one locale en_US, with the home screen as its only screen.
class MyApp : public ui::StatelessWidget {
public:
    ui::WidgetRef build(ui::BuildContext& context) const override;
};
