/*
 * Runs a modal form for a sampling rate, a sample size and mono or stereo: it is filled from the
 * caller's three values, and they are written back only after OK, with the typed rate passed
 * through RateFromText.
 */
#include "viewer/u_formformat.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "platform/forms/presenter.h"

namespace velmo::viewer {

std::int32_t RateFromText(const std::string& text) {
  long long value = 8000;
  // strtoll would skip leading blanks, so they are refused here. "44100 Hz" leaves text after the
  // digits and an overflowing number sets ERANGE, so both keep 8000; "500" parses and is raised to
  // 1000.
  if (!text.empty() && !std::isspace(static_cast<unsigned char>(text[0]))) {
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (end != text.c_str() && *end == '\0' && errno != ERANGE) value = parsed;
  }
  return std::int32_t(std::clamp<long long>(value, 1000, 96000));
}

Tc_form_format::Tc_form_format() : form_("c_form_format") {
  form_.setCaption("Recording Format");
  form_.setBounds({0, 0, 302, 160});
  form_.add<forms::Label>("Label1").setCaption("Sampling Rate");
  c_comboBox_sampling = &form_.add<forms::ComboBox>("c_comboBox_sampling");
  for (const char* rate : {"8000", "11025", "22050", "44100"}) c_comboBox_sampling->add(rate);
  c_checkBox_16bits = &form_.add<forms::CheckBox>("c_checkBox_16bits");
  c_checkBox_16bits->setCaption("16 bits");
  c_checkBox_stereo = &form_.add<forms::CheckBox>("c_checkBox_stereo");
  c_checkBox_stereo->setCaption("Stereo");
  form_.add<forms::Button>("Button1").setCaption("OK");
  form_.add<forms::Button>("Button2").setCaption("&Cancel");
  form_.add<forms::Label>("Label2").setCaption(
      "NOTE: changes made here will not be applied to recording done so far, or to loaded files.");
  form_.create();
}

Tc_form_format::~Tc_form_format() { form_.destroy(); }

bool Tc_form_format::EditFormat(std::int32_t& rate, std::int32_t& bits, std::int32_t& channels) {
  c_comboBox_sampling->setText(std::to_string(rate));
  // Sizes other than 16 show as unchecked and come back as 8 on OK; more than two channels come
  // back as 2.
  c_checkBox_16bits->setChecked(bits == 16);
  c_checkBox_stereo->setChecked(channels > 1);
  // Without OK the three references keep the caller's values.
  if (forms::showModal(form_, forms::mrCancel) != forms::mrOk) return false;
  rate = RateFromText(c_comboBox_sampling->text());
  bits = c_checkBox_16bits->checked() ? 16 : 8;
  channels = c_checkBox_stereo->checked() ? 2 : 1;
  return true;
}

}  // namespace velmo::viewer
